export { ProgressBar } from "./ProgressBar";
export { Slider, type SliderProps } from "./Slider";
