// The page bridge: the one way a page talks to the program.
import "./styles";
export { CONNECTION_LOST, appVersion, currentWindow, invokeRaw, messageDialog, openUrl } from "./connection";
export { commands } from "./commands";
export { ANY_WINDOW, CURRENT_WINDOW, listen, toWindow, type EventName, type Payload } from "./events";
export { errorText } from "./errors";
export { retry } from "./retry";
export { ChangeCounter, Sequence } from "./sequence";
export { Debounce, sleep } from "./timers";
export { ThemeService } from "./theme";
export { toast } from "./toast";
export { Toaster } from "./Toaster";
export { mount, startPage } from "./page";
export * from "./types";
export { Store, useStore } from "./store";
