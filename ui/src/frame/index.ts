export { Button, type ButtonProps, type ButtonSize, type ButtonTone, type ButtonVariant } from "./Button";
export { Select, type SelectOption } from "./Select";
export { SwitchGraphic } from "./Switch";
export { TitleBar, dragWindow } from "./TitleBar";
export { WizardFooter, WizardShell } from "./WizardShell";
export { keepFocusInside } from "./focus";
