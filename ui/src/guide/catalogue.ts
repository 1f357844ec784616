// The built-in calling-app guides: how to choose the virtual microphone in each application.
import teams1 from "./pictures/teams-01-open-settings-menu.svg";
import teams2 from "./pictures/teams-02-select-ostrelle-dropdown.svg";
import slack1 from "./pictures/slack-01-select-preferences.svg";
import slack2 from "./pictures/slack-02-audio-video-ostrelle-selected.svg";
import webex1 from "./pictures/webex-01-open-settings.svg";
import webex2 from "./pictures/webex-02-audio-settings-ostrelle-selected.svg";
import zoom1 from "./pictures/zoom-01-open-settings.svg";
import zoom2 from "./pictures/zoom-02-audio-settings-ostrelle-selected.svg";

export type FragmentKind = "strong" | "microphone";
export interface Fragment {
  text: string;
  kind?: FragmentKind;
}

export interface Highlight {
  x: number;
  y: number;
  width: number;
  height: number;
  radius?: number;
}

export interface GuideStep {
  instruction: Fragment[];
  image: string;
  imageWidth: number;
  imageHeight: number;
  imageAlt: string;
  layout: "tall" | "wide" | "narrow";
  highlight?: Highlight;
}

export interface AppGuide {
  id: string;
  name: string;
  aliases: string[];
  monogram: string;
  steps: GuideStep[];
}

const MIC = "Microphone (Ostrelle)";
const s = (text: string): Fragment => ({ text, kind: "strong" });
const p = (text: string): Fragment => ({ text });
const mic: Fragment = { text: MIC, kind: "microphone" };

function chooseUnder(section: string): Fragment[] {
  return [p("Select "), s(section), p(", then choose "), mic, p(" under "), s("Microphone"), p(".")];
}

export const APP_GUIDES: readonly AppGuide[] = [
  {
    id: "zoom",
    name: "Zoom",
    aliases: ["zoom meetings"],
    monogram: "Z",
    steps: [
      {
        instruction: [p("Select "), s("Settings"), p(" in the lower-left corner.")],
        image: zoom1,
        imageWidth: 315,
        imageHeight: 713,
        imageAlt: "Zoom Workplace with Settings highlighted in the lower-left corner",
        layout: "tall",
        highlight: { x: 6.3, y: 89.8, width: 26, height: 8.6, radius: 8 },
      },
      {
        instruction: chooseUnder("Audio"),
        image: zoom2,
        imageWidth: 812,
        imageHeight: 333,
        imageAlt: "Zoom Audio settings with the Ostrelle microphone selected",
        layout: "wide",
        highlight: { x: 31.8, y: 27.6, width: 52.2, height: 13.2, radius: 8 },
      },
    ],
  },
  {
    id: "teams",
    name: "Microsoft Teams",
    aliases: ["teams", "ms teams"],
    monogram: "T",
    steps: [
      {
        instruction: [p("Open "), s("Settings and more"), p(" in the title bar, then select "), s("Settings"), p(".")],
        image: teams1,
        imageWidth: 398,
        imageHeight: 518,
        imageAlt: "Microsoft Teams menu with Settings highlighted",
        layout: "narrow",
        highlight: { x: 2.3, y: 29, width: 73.1, height: 10.2, radius: 7 },
      },
      {
        instruction: chooseUnder("Devices"),
        image: teams2,
        imageWidth: 906,
        imageHeight: 611,
        imageAlt: "Microsoft Teams Devices settings with the Ostrelle microphone selected",
        layout: "wide",
        highlight: { x: 55.4, y: 68.7, width: 35, height: 28.8, radius: 8 },
      },
    ],
  },
  {
    id: "slack",
    name: "Slack",
    aliases: ["slack calls", "slack huddles"],
    monogram: "S",
    steps: [
      {
        instruction: [p("Open your profile menu in the lower-left corner, then select "), s("Preferences"), p(".")],
        image: slack1,
        imageWidth: 373,
        imageHeight: 414,
        imageAlt: "Slack profile menu with Preferences selected",
        layout: "narrow",
        highlight: { x: 17.4, y: 55.1, width: 81.2, height: 7.5, radius: 3 },
      },
      {
        instruction: chooseUnder("Audio & video"),
        image: slack2,
        imageWidth: 809,
        imageHeight: 713,
        imageAlt: "Slack Audio and video preferences with the Ostrelle microphone selected",
        layout: "wide",
        highlight: { x: 29.4, y: 22.6, width: 67, height: 13.6, radius: 9 },
      },
    ],
  },
  {
    id: "webex",
    name: "Webex",
    aliases: ["cisco webex"],
    monogram: "W",
    steps: [
      {
        instruction: [p("Select "), s("Settings"), p(" in the lower-left corner.")],
        image: webex1,
        imageWidth: 353,
        imageHeight: 720,
        imageAlt: "Webex with Settings highlighted in the lower-left corner",
        layout: "tall",
        highlight: { x: 2.3, y: 86.9, width: 46.7, height: 6.9, radius: 18 },
      },
      {
        instruction: chooseUnder("Audio"),
        image: webex2,
        imageWidth: 844,
        imageHeight: 539,
        imageAlt: "Webex Audio settings with the Ostrelle microphone selected",
        layout: "wide",
        highlight: { x: 32.3, y: 64.2, width: 64, height: 15.5, radius: 8 },
      },
    ],
  },
];

export function findGuide(id: string): AppGuide | null {
  return APP_GUIDES.find((g) => g.id === id) ?? null;
}

/** Guides whose name or an alias contains the search text, in catalogue order. */
export function searchGuides(text: string, locale?: string): AppGuide[] {
  const needle = text.trim().toLocaleLowerCase(locale);
  if (!needle) return [...APP_GUIDES];
  return APP_GUIDES.filter((g) => [g.name, ...g.aliases].some((n) => n.toLocaleLowerCase(locale).includes(needle)));
}

/** A fragment's text, with the virtual microphone's real name where it is known. */
export function fragmentText(f: Fragment, microphoneName: string | null): string {
  return f.kind === "microphone" && microphoneName ? microphoneName : f.text;
}
