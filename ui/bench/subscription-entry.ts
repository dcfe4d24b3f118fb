// What the engine benchmark runs inside the page.
export { parse_subscription_response } from "../src/core/subscription";
export { serializeSubscriptions, SubscriptionPersistence } from "../src/state/persistence";
export { SubscriptionActions, SubscriptionStore } from "../src/state/subscriptions";
export { big_subscription_body } from "./subscription-data";
