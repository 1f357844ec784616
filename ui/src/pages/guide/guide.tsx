import { mount, startPage } from "../../bridge";
import { GuideApp } from "../../guide/GuideApp";
import { installErrorLogger } from "../../shared/error-logger";

startPage({ errorLogger: installErrorLogger });
mount("guide-app", <GuideApp />);
