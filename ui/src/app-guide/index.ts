export { GenericGuide, NotReadyNotice } from "./GenericGuide";
export { SET_DEVICE_WIZARD, SOUND_PANEL_WIZARD } from "./illustrations";
export { ScreenshotBox, type HighlightBox } from "./ScreenshotBox";
