// The two illustrations: a calling app's voice settings and the Windows Sound dialog, each with
// the virtual microphone chosen.
import setDeviceWizard from "./pictures/set_device_wizard.svg";
import soundPanelWizard from "./pictures/sound_panel_wizard.svg";

export const SOUND_PANEL_WIZARD = { src: soundPanelWizard, width: 1587, height: 657 };
export const SET_DEVICE_WIZARD = { src: setDeviceWizard, width: 1292, height: 741 };
