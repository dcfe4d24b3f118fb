// What the Chromium benchmark runs inside the page.
export { parse_subscription_response } from "../src/core/subscription";
export { serializeSubscriptions } from "../src/state/persistence";
export { SubscriptionActions, SubscriptionStore } from "../src/state/subscriptions";
export { big_subscription_body } from "./subscription-data";
