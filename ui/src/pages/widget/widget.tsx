import { mount, startPage } from "../../bridge";
import { installErrorLogger } from "../../shared/error-logger";
import { Widget } from "./WidgetView";
import "../../styles/widget.css";

startPage({ errorLogger: installErrorLogger });
mount("widget-app", <Widget />);
