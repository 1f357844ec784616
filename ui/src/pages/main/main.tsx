import { useEffect, useState } from "preact/hooks";
import { currentWindow, mount, startPage } from "../../bridge";
import { GuideApp } from "../../guide/GuideApp";
import { installErrorLogger } from "../../shared/error-logger";
import { MainApp } from "./MainApp";
import "../../styles/main.css";

/** The main page's script also serves the guide window. */
function Root() {
  const [label, setLabel] = useState<string | null>(null);
  useEffect(() => {
    currentWindow.label().then(setLabel, (e: unknown) => {
      console.warn("Failed to read the window label; assuming main:", e);
      setLabel("main");
    });
  }, []);
  if (label === null) return null;
  if (label === "guide" || location.pathname.endsWith("/guide.html")) return <GuideApp />;
  return <MainApp />;
}

startPage({ errorLogger: installErrorLogger });
mount("app", <Root />);
