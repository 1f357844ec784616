// A guide step's picture with its highlight rectangle, placed in percent of the picture.
export interface HighlightBox {
  x: number;
  y: number;
  width: number;
  height: number;
  radius?: number;
}

export function ScreenshotBox({
  src,
  alt,
  width,
  height,
  layout,
  highlight,
}: {
  src: string;
  alt: string;
  width: number;
  height: number;
  layout: "tall" | "wide" | "narrow";
  highlight?: HighlightBox | undefined;
}) {
  return (
    <div class={`ost-shot ost-shot-${layout}`}>
      <div class="ost-shot-frame">
        <img src={src} alt={alt} width={width} height={height} class="ost-shot-image" draggable={false} />
        <span class="ost-shot-border" aria-hidden="true" />
        {highlight && (
          <span
            class="guide-highlight"
            aria-hidden="true"
            style={{
              left: `${highlight.x}%`,
              top: `${highlight.y}%`,
              width: `${highlight.width}%`,
              height: `${highlight.height}%`,
              borderRadius: `${highlight.radius ?? 6}px`,
            }}
          />
        )}
      </div>
    </div>
  );
}
