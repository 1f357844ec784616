// The confirmation dialog: the program's native warning dialog with two buttons.
import { messageDialog } from "../bridge";

export interface ConfirmOptions {
  title?: string;
  okLabel?: string;
  cancelLabel?: string;
}

export async function confirm(message: string, options: ConfirmOptions = {}): Promise<boolean> {
  const okLabel = options.okLabel ?? "Ok";
  const chosen = await messageDialog(message, {
    ...(options.title !== undefined ? { title: options.title } : {}),
    kind: "warning",
    okLabel,
    cancelLabel: options.cancelLabel ?? "Cancel",
  });
  return chosen === okLabel;
}
