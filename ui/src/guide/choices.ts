import { NO_INPUT, type InputDeviceInfo } from "../bridge";

export interface Choice {
  value: string;
  label: string;
}

/** The microphone choices: none, the default device when there is one, then every device by name. */
export function guideChoices(devices: readonly InputDeviceInfo[]): Choice[] {
  const choices: Choice[] = [{ value: NO_INPUT, label: "No microphone selected" }];
  const def = devices.find((d) => d.is_default);
  if (def) choices.push({ value: "default", label: `Default (${def.name})` });
  const sorted = [...devices].sort((a, b) => a.name.localeCompare(b.name));
  for (const d of sorted) choices.push({ value: d.id, label: d.name });
  return choices;
}
