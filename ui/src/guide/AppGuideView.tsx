import { ArrowLeft } from "lucide-preact";
import { GenericGuide, NotReadyNotice, ScreenshotBox } from "../app-guide";
import { MonogramTile } from "./AppPicker";
import { fragmentText, type AppGuide } from "./catalogue";

export function AppGuideView({
  guide,
  microphoneName,
  ready,
  onBack,
}: {
  guide: AppGuide | null;
  microphoneName: string | null;
  ready: boolean;
  onBack: () => void;
}) {
  return (
    <div class="ost-app-guide">
      <div class="ost-app-guide-header">
        <button type="button" class="ost-back" onClick={onBack}>
          <ArrowLeft size={14} aria-hidden="true" />
          Back to Setup
        </button>
        <span class="ost-app-guide-title">
          {guide && <MonogramTile guide={guide} size={24} />}
          <h2>{guide ? guide.name : "Any app"}</h2>
        </span>
      </div>
      {guide ? (
        <div class="ost-guide-steps">
          {(!ready || !microphoneName) && (
            <NotReadyNotice>{`Finish installing the Ostrelle virtual microphone before configuring ${guide.name}, then reopen Setup.`}</NotReadyNotice>
          )}
          <ol class="ost-guide-list">
            {guide.steps.map((step, i) => (
              <li key={i}>
                <p class="ost-guide-step-text">
                  <span class="ost-guide-step-number">{i + 1}.</span>{" "}
                  {step.instruction.map((f, j) =>
                    f.kind === "strong" ? (
                      <strong key={j}>{f.text}</strong>
                    ) : f.kind === "microphone" ? (
                      <span key={j} class="ost-guide-mic">
                        {fragmentText(f, microphoneName)}
                      </span>
                    ) : (
                      <span key={j}>{f.text}</span>
                    ),
                  )}
                </p>
                <ScreenshotBox
                  src={step.image}
                  alt={step.imageAlt}
                  width={step.imageWidth}
                  height={step.imageHeight}
                  layout={step.layout}
                  highlight={step.highlight}
                />
              </li>
            ))}
          </ol>
        </div>
      ) : (
        <GenericGuide microphoneName={microphoneName} ready={ready} />
      )}
    </div>
  );
}
