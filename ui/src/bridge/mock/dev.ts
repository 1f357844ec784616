// `npm run dev`: every page runs on the mock program.
import "./install";
