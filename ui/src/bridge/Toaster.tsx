import { CircleAlert, CircleCheck, Info, TriangleAlert, X } from "lucide-preact";
import { useEffect, useState } from "preact/hooks";
import { dismissToast, subscribeToasts, visibleToasts, type Toast, type ToastKind } from "./toast";

const ICONS: Record<ToastKind, typeof Info> = {
  success: CircleCheck,
  info: Info,
  warning: TriangleAlert,
  error: CircleAlert,
};

/** The page's toaster: top right, below the title bar, in a live region. */
export function Toaster() {
  const [toasts, setToasts] = useState<readonly Toast[]>([]);
  useEffect(() => subscribeToasts(setToasts), []);
  return (
    <section class="ost-toaster" aria-label="Notifications" aria-live="polite" aria-relevant="additions text">
      {visibleToasts(toasts).map((t) => {
        const Icon = ICONS[t.kind];
        return (
          <div key={t.id} class={`ost-toast ost-toast-${t.kind}`} role={t.kind === "error" ? "alert" : "status"}>
            <span class="ost-toast-icon" aria-hidden="true">
              <Icon size={16} />
            </span>
            <div class="ost-toast-body">
              <p class="ost-toast-title">{t.title}</p>
              {t.description && <p class="ost-toast-description">{t.description}</p>}
              {t.action && (
                <button
                  type="button"
                  class="ost-toast-action"
                  onClick={() => {
                    t.action?.onClick();
                    dismissToast(t.id);
                  }}
                >
                  {t.action.label}
                </button>
              )}
            </div>
            <button type="button" class="ost-toast-close" aria-label="Close notification" onClick={() => dismissToast(t.id)}>
              <X size={12} />
            </button>
          </div>
        );
      })}
    </section>
  );
}
