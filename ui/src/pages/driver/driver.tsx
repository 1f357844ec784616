import { mount, startPage } from "../../bridge";
import { DriverApp } from "./DriverApp";

// This page keeps its console to itself: no error logger.
startPage({});
mount("driver-app", <DriverApp />);
