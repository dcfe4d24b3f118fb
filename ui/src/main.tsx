import { render } from "preact";
import { create_app_state } from "./state/app_state";
import { browser_app_env } from "./state/browser_env";
import { App } from "./ui/App";
import { AppContext } from "./ui/app_context";
import "./styles.css";

const app = create_app_state(browser_app_env());

render(
  <AppContext.Provider value={app}>
    <App />
  </AppContext.Provider>,
  document.getElementById("root")!,
);
