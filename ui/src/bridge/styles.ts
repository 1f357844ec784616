// The shared style sheet with every font face; every page loads it with the bridge.
import "@fontsource-variable/inter/wght.css";
import "@fontsource-variable/jetbrains-mono/wght.css";
import "../styles/shared.css";
