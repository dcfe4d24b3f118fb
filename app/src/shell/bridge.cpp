/*
 * Carries messages between the web page and the native side: it injects the page's script, takes
 * the posted messages, runs the commands in them and sends answers and events back. A short
 * message is parsed and run on the spot. A long one, or one that comes while another is being
 * read, goes through a queue, and parts are first collected by call id. State is changed on the
 * loop thread, and work that ends elsewhere comes back through the sink's post. A page generation
 * counter, raised at each reload, lets late answers recognise that their page is gone. Closures
 * hold the bridge weakly, so it must be owned by a shared_ptr.
 */
#include "bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "commands/store.hpp"
#include "shell/updater.hpp"
#include "text/json_text.hpp"
#include "text/result.hpp"
#include "text/text.hpp"

namespace qv::shell {

namespace {

constexpr const char* kLinkEvent = "deep-link://new-url";
// A downloaded subscription or the stored list: the size from which a message's memory is given back.
constexpr std::size_t kLargeMessage = std::size_t{1} << 20;
// Whatever the page can store in one message, the store reads back.
static_assert(kMaxPartedMessage <= commands::kMaxStoreEntry);

// Each call takes an id from `next` and leaves [resolve, reject, asText] in `pending`; part() adds
// a fourth slot with the pieces so far. resolve() removes the entry before settling it, so a
// second answer for the same id does nothing. Callback ids come from the same counter. A second
// injection into the same page returns at the first line, which keeps the calls already pending.
// The counter starts at 1 again in a reloaded page, so ids repeat from one page to the next.
constexpr std::string_view kScript = R"JS((() => {
  if (window.__QV__ || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.qv) return;
  const handler = window.webkit.messageHandlers.qv;
  const pending = new Map();
  const callbacks = new Map();
  let next = 1;
  const call = (message, asText) =>
    new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, [resolve, reject, asText]);
      handler.postMessage(message(id));
    });
  const plain = (cmd, args) => (id) => JSON.stringify({ id, cmd, args: args === undefined ? {} : args });
  const head = (id, cmd) => '{"id":' + id + ',"cmd":' + JSON.stringify(cmd) + ',"args":';
  const api = {
    invoke(cmd, args) {
      return call(plain(cmd, args), false);
    },
    // The answer's JSON text, unread, in the pieces it came in (one for most): a long one is read where the
    // page hands it on (a worker).
    invokeText(cmd, args) {
      return call(plain(cmd, args), true);
    },
    // The arguments come as their JSON text, made by the page's JSON.stringify (a long one off the page's
    // thread): spliced in as they are, the same message as invoke's.
    invokeArgsText(cmd, argsText) {
      return call((id) => head(id, cmd) + argsText + "}", false);
    },
    // The same message posted in parts, each as the page hands it over (one copy of tens of megabytes holds
    // the page's thread too long): `part(text)` for each piece of the arguments' text but the last,
    // `last(text)` for the last. `answer` settles as invoke's promise, early where the call is refused part way.
    invokeArgsParts(cmd) {
      const id = next++;
      const answer = new Promise((resolve, reject) => pending.set(id, [resolve, reject, false]));
      let index = 0;
      let open = true;
      const post = (text, last) => {
        if (!open) return;
        open = !last;
        const at = index++;
        const header = "part:" + id + ":" + at + (last ? ":last:" : ":more:");
        handler.postMessage(header + (at === 0 ? head(id, cmd) : "") + text + (last ? "}" : ""));
      };
      return Object.freeze({ answer, part: (text) => post(text, false), last: (text) => post(text, true) });
    },
    registerCallback(fn) {
      const id = next++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
  const native = {
    // A long answer's text comes in pieces, the last with its resolve.
    part(id, json) {
      const p = pending.get(id);
      if (p) (p[3] || (p[3] = [])).push(json);
    },
    resolve(id, ok, json) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      const pieces = p[3] ? (p[3].push(json), p[3]) : [json];
      if (ok && p[2]) return p[0](pieces);
      const value = JSON.parse(pieces.length === 1 ? json : pieces.join(""));
      if (ok) p[0](value); else p[1](value);
    },
    callback(id, json) {
      const fn = callbacks.get(id);
      if (fn) fn(JSON.parse(json));
    },
  };
  Object.defineProperty(window, "__QV__", { value: Object.freeze(api) });
  Object.defineProperty(window, "__QV_NATIVE__", { value: Object.freeze(native) });
})();
)JS";

constexpr std::string_view kPartTag = "part:";

// `text` is a view into the posted message and lasts no longer than it does, so a part that is
// kept has to be copied.
struct Part {
    std::uint64_t id = 0;
    std::uint64_t index = 0;
    bool last = false;
    std::string_view text;
};

// "part:<id>:<index>:<more|last>:<text>"; nullopt when the header is not that.
std::optional<Part> read_part(std::string_view message) {
    // The caller has already matched the tag; without it, removing the prefix could run past the
    // end. For "part:7:0:more:abc" the first number() takes "7:", the second "0:", and "more:abc"
    // is left, which gives id 7, index 0 and the text "abc".
    message.remove_prefix(kPartTag.size());
    // A number up to the next colon, which is taken with it.
    auto number = [&]() -> std::optional<std::uint64_t> {
        std::uint64_t n = 0;
        const auto [at, ec] = std::from_chars(message.data(), message.data() + message.size(), n);
        // A sign, a space or a number beyond 64 bits fails in from_chars. The end is tested before
        // `*at` is read, since a message may stop right after its digits.
        if (ec != std::errc{} || at == message.data() + message.size() || *at != ':') return std::nullopt;
        message.remove_prefix(static_cast<std::size_t>(at - message.data()) + 1);
        return n;
    };
    Part part;
    const auto id = number();
    if (!id) return std::nullopt;
    const auto index = number();
    if (!index) return std::nullopt;
    part.id = *id;
    part.index = *index;
    if (message.starts_with("last:")) {
        part.last = true;
    } else if (!message.starts_with("more:")) {
        return std::nullopt;
    }
    // Both "last:" and "more:" are 5 bytes long. The text after them may be empty or hold colons
    // of its own.
    part.text = message.substr(5);
    return part;
}

std::string type_error(std::string_view cmd, std::string_view key, std::string_view want) {
    return fmt::format("invalid args `{}` for command `{}`: expected {}", key, cmd, want);
}

}  // namespace

std::string_view bridge_script() {
    return kScript;
}

// `ok` counts only for a Resolve call; the other two kinds are decided before it is looked at.
std::string_view page_call_body(const PageCall& call) {
    if (call.kind == PageCall::Kind::Callback) return "window.__QV_NATIVE__.callback(id, json);";
    if (call.kind == PageCall::Kind::Part) return "window.__QV_NATIVE__.part(id, json);";
    return call.ok ? "window.__QV_NATIVE__.resolve(id, true, json);"
                   : "window.__QV_NATIVE__.resolve(id, false, json);";
}

// (text that is no UTF-8 is replaced, so the JSON text always is)
PageCall resolve_call(std::uint64_t id, const commands::CommandResult& result) {
    // A failure is sent as a JSON string, so the page can parse both outcomes alike: the error
    // text no becomes "no" with its quotes, and the promise is rejected with the plain text.
    std::string json =
        result
            ? result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            : nlohmann::json(result.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return {PageCall::Kind::Resolve, id, result.has_value(), std::move(json)};
}

PageCall callback_call(std::uint64_t callback, const nlohmann::ordered_json& payload) {
    return {PageCall::Kind::Callback, callback, true,
            payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// `ctx`, `sink` and `host` are kept by reference and must outlive the bridge. The sink must also
// outlive the replies and reads still under way, because they hold its address directly and use it
// before they check whether the bridge still exists.
Bridge::Bridge(const context::Context& ctx, ScriptSink& sink, ShellHost& host, Autostart autostart,
               CommandHandler commands, std::size_t max_parted_message, std::size_t max_parted_total)
    : ctx_(ctx),
      sink_(sink),
      host_(host),
      autostart_(std::move(autostart)),
      commands_(std::move(commands)),
      max_parted_message_(max_parted_message),
      max_parted_total_(max_parted_total) {}

void Bridge::on_message(std::string_view text) {
    // (an ordinary message is JSON text: it never starts so)
    if (text.starts_with(kPartTag)) {
        if (auto whole = take_part(text)) accept(std::move(*whole));
        return;
    }
    // While a long message is being read, short ones are queued too, or they would overtake it.
    // The view is copied here because the message outlives this call; the direct path below needs
    // no copy.
    if (reading_ || text.size() >= kLargeMessage) return accept({std::nullopt, {std::string(text)}});
    run_message(text, std::nullopt);
}

void Bridge::accept(Whole message) {
    waiting_.push_back(std::move(message));
    next_message();
}

// Runs queued messages in order until the queue is empty or a long one goes off to be read. That
// one's completion calls this method again, so at most one read is under way at a time.
void Bridge::next_message() {
    while (!reading_ && !waiting_.empty()) {
        Whole whole = std::move(waiting_.front());
        waiting_.pop_front();
        std::size_t size = 0;
        for (const auto& p : whole.pieces) size += p.size();
        // Only messages joined from parts were counted in `parted_bytes_`, so an ordinary long
        // message has nothing to give back.
        const std::size_t held = whole.parted_id ? size : 0;
        if (size < kLargeMessage) {
            std::string message;
            for (const auto& p : whole.pieces) message += p;
            // The bytes are given back before the message runs, so they no longer weigh on calls
            // whose parts are still coming in.
            parted_bytes_ -= held;
            run_message(message, whole.parted_id);
            continue;
        }
        // Set before the work is handed over: a sink may run both the work and the posted
        // completion at once, and a flag set afterwards would then stay true and hold up the queue
        // for good.
        reading_ = true;
        auto text = std::make_shared<std::string>();
        const auto generation = page_generation_->load();
        // The generation counter is captured as a shared_ptr of its own, beside the weak reference
        // to the bridge. The text is shared because the completion needs it again after the parse.
        sink_.work([self = weak_from_this(), sink = &sink_, pieces = std::move(whole.pieces),
                    parted_id = whole.parted_id, held, size, text, generation,
                    gen = page_generation_]() mutable {
            // (joined here too: tens of megabytes copied, and again as they grow, hold the loop)
            text->reserve(size);
            for (auto& p : pieces) {
                text->append(p);
                // Swapping with an empty string gives up the piece's buffer right away, so the
                // pieces shrink as the joined text fills instead of both being held to the end.
                std::string().swap(p);
            }
            // Held by pointer so that copying the posted function does not copy the whole parsed
            // tree.
            auto read = std::make_shared<std::expected<nlohmann::json, qv::text::JsonTextError>>(
                qv::text::read_json(*text));
            sink->post([self, text, read, parted_id, held, generation, gen] {
                auto b = self.lock();
                if (!b) return;
                // Cleared even when the page has been reloaded meanwhile; otherwise the new page's
                // messages would wait for ever behind a read that has ended.
                b->reading_ = false;
                // (a reload has let go of every call's bytes already)
                if (gen->load() == generation) {
                    // Subtracting after a reload had set the count to 0 would wrap it round to a
                    // huge number, which is why this stands inside the generation check.
                    b->parted_bytes_ -= held;
                    b->run_read(*text, std::move(*read), parted_id);
                }
                // Called only after this message has run, which keeps the order for those that
                // waited behind it.
                b->next_message();
            });
        });
    }
}

namespace {

// The message's id, as the command is run with it: an unsigned integer member "id" of an object.
std::optional<std::uint64_t> message_id(const nlohmann::json& msg) {
    // The JSON reader marks whole numbers from 0 up as unsigned, so 5 is an id, while -1, 5.0 and
    // "5" are not.
    if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_unsigned()) return std::nullopt;
    return msg["id"].get<std::uint64_t>();
}

}  // namespace

void Bridge::run_message(std::string_view text, std::optional<std::uint64_t> parted_id) {
    run_read(text, qv::text::read_json(text), parted_id);
}

// Takes the parse result, settles whose call it is, and then sends the command to the updater, the
// shell commands or the program's handler. Without a usable id an ordinary message is dropped, but
// one joined from parts still has its header's id to refuse under.
void Bridge::run_read(std::string_view text, std::expected<nlohmann::json, qv::text::JsonTextError> read,
                      std::optional<std::uint64_t> parted_id) {
    if (text.size() >= kLargeMessage) sink_.release_memory();
    // The parts' headers name their call: a message joined from them that is not that call's (another id,
    // none, no message at all) is refused there, never run or answered under another call's id.
    auto not_its_own = [&] {
        // Called only where `parted_id` is set, since it is dereferenced here without a check.
        answer(*parted_id, std::unexpected(fmt::format(
                               "invalid message: the parts of call {} are not its message", *parted_id)));
    };
    if (!read) {
        // Nested too deep to read: refused, with the id when the message's top level holds one.
        const auto& too_deep = read.error().too_deep;
        // Other parse errors leave `id` empty. For a message from parts, an empty id differs from
        // `parted_id`, so text that is no JSON ends as a refusal of call `parted_id` rather than
        // in silence.
        const auto id = too_deep ? message_id(qv::text::read_json_top_level(text)) : std::nullopt;
        if (parted_id && id != parted_id) return not_its_own();
        if (id) answer(*id, std::unexpected(qv::text::recursion_limit_text(*too_deep)));
        return;
    }
    nlohmann::json msg = std::move(*read);
    const auto message = message_id(msg);
    // An empty `message` also compares unequal to a set `parted_id`, so this covers a missing id
    // as well as a different one.
    if (parted_id && message != parted_id) return not_its_own();
    if (!message) return;
    const auto id = *message;
    if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
        answer(id, std::unexpected(std::string("invalid message: no command name")));
        return;
    }
    const std::string cmd = msg["cmd"];
    // Missing and null arguments both become an empty object, so a command sees the same thing
    // whether the page left them out or sent null.
    nlohmann::json args = msg.contains("args") ? std::move(msg["args"]) : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();

    // When there is no updater or no permission, the command falls through to serve_plugin, which
    // words the refusal. The 15 below is the length of "plugin:updater|".
    if (cmd.starts_with("plugin:updater|") && updater_ && context::permission_allows(ctx_, cmd)) {
        serve_updater(std::string_view(cmd).substr(15), args, later_reply(id));
        return;
    }
    if (cmd.starts_with("plugin:")) {
        answer(id, serve_plugin(cmd, args));
        return;
    }
    // The handler gets a copy of the reply, and all copies share one "already answered" flag. If
    // it answers and then throws, the exception's text is ignored; if it throws first, that text
    // becomes the rejection.
    commands::Reply reply = later_reply(id);
    try {
        commands_(cmd, args, reply);
    } catch (const std::exception& e) {
        reply(std::unexpected(std::string(e.what())));
    }
}

// Returns a message only for the last part; every other outcome, refusals included, gives nullopt.
// After a refusal the entry is gone, so the call's later parts fall into the silent drop below and
// the page gets one refusal, not one for each part.
std::optional<Bridge::Whole> Bridge::take_part(std::string_view text) {
    const auto part = read_part(text);
    if (!part) return std::nullopt;
    auto it = parted_.find(part->id);
    if (it == parted_.end()) {
        // The rest of a call refused part way, or of one from before a reload: nothing to answer.
        if (part->index != 0) return std::nullopt;
        // The entry is made before the limits are tested, because refuse_parted does nothing for
        // an id it does not know and a first part may already be too long.
        it = parted_.emplace(part->id, Parted{}).first;
    } else if (part->index != it->second.next) {
        refuse_parted(part->id,
                      fmt::format("invalid message: part {} of call {} out of order", part->index, part->id));
        return std::nullopt;
    }
    Parted& call = it->second;
    // Written as a subtraction so that the sum cannot overflow; `call.size` never exceeds the
    // limit, so the difference cannot wrap. With a limit of 10 and 7 bytes held, a part of 3 fits
    // and one of 4 is refused.
    if (part->text.size() > max_parted_message_ - call.size) {
        refuse_parted(part->id, fmt::format("invalid message: longer than {} bytes", max_parted_message_));
        return std::nullopt;
    }
    // Unfinished calls are held until a reload: the part that would take them all past the total ends its
    // own call, and the others go on.
    if (part->text.size() > max_parted_total_ - parted_bytes_) {
        refuse_parted(part->id,
                      fmt::format("invalid message: the calls in parts would hold more than {} bytes",
                                  max_parted_total_));
        return std::nullopt;
    }
    // Copies the text out of the posted message, which the view must not outlive. The size, the
    // total and the next index move together with it, as the checks above rely on all three.
    call.texts.emplace_back(part->text);
    call.size += part->text.size();
    parted_bytes_ += part->text.size();
    ++call.next;
    if (!part->last) return std::nullopt;
    // (its bytes stay counted until it has been read: it may wait behind a long message)
    Whole message{part->id, std::move(call.texts)};
    parted_.erase(it);
    return message;
}

// Gives the call's bytes back and erases its entry before answering. The size is read first, since
// the erase destroys it.
void Bridge::refuse_parted(std::uint64_t id, std::string why) {
    const auto it = parted_.find(id);
    if (it == parted_.end()) return;
    const bool large = it->second.size >= kLargeMessage;
    parted_bytes_ -= it->second.size;
    parted_.erase(it);
    if (large) sink_.release_memory();
    answer(id, std::unexpected(std::move(why)));
}

// Builds a reply that can be called from any thread and more than once. It notes the page
// generation now, while the call's page is known to be the current one, and compares it when the
// answer is about to be delivered.
commands::Reply Bridge::later_reply(std::uint64_t id) {
    auto self = weak_from_this();
    auto once = std::make_shared<std::atomic<bool>>(false);
    const auto generation = page_generation_->load();
    auto gen = page_generation_;
    return [self, once, id, generation, gen, sink = &sink_](commands::CommandResult result) {
        // The atomic exchange returns the earlier value, so of two threads that answer together
        // exactly one sees false and goes on.
        if (once->exchange(true)) return;
        // (the answer's text is made where the command ended: off the loop thread for a task)
        auto call = std::make_shared<PageCall>(resolve_call(id, result));
        sink->post([self, generation, gen, call] {
            auto b = self.lock();
            // Compared on the loop thread, after any reload that came first. Since a new page
            // counts its ids from 1 again, a late answer let through could settle an unrelated
            // call there.
            if (!b || gen->load() != generation) return;
            b->deliver(call);
        });
    };
}

void Bridge::set_updater(std::shared_ptr<Updater> updater) {
    updater_ = std::move(updater);
}

// Expects `updater_` to be set and the permission to be checked, both of which run_read does
// before calling. Bad arguments are refused through the reply, so nothing is started for them.
void Bridge::serve_updater(std::string_view cmd, const nlohmann::json& args, commands::Reply reply) {
    if (cmd == "check") return updater_->check(std::move(reply));
    if (cmd == "download_and_install") {
        // Both keys are looked for before either type is checked, because indexing a const JSON
        // object needs the key to exist.
        for (std::string_view key : {"rid", "onEvent"}) {
            if (!args.is_object() || !args.contains(key))
                return reply(std::unexpected(
                    fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                cmd, cmd, key)));
        }
        if (!args["rid"].is_number_unsigned())
            return reply(std::unexpected(type_error(cmd, "rid", "an unsigned integer")));
        if (!args["onEvent"].is_string())
            return reply(std::unexpected(type_error(cmd, "onEvent", "a string")));
        const auto channel = channel_id(args["onEvent"]);
        if (!channel) return reply(std::unexpected(type_error(cmd, "onEvent", "a channel")));
        // Progress messages hold the bridge weakly, so a running download does not keep it alive;
        // once it is gone they are dropped.
        auto events = [self = weak_from_this(), channel = *channel](const nlohmann::ordered_json& message) {
            if (auto b = self.lock()) b->channel_send(channel, message);
        };
        return updater_->download_and_install(args["rid"].get<std::uint64_t>(), std::move(events),
                                              std::move(reply));
    }
    reply(std::unexpected(fmt::format("Command plugin:updater|{} not available", cmd)));
}

// Delivers at once and without a generation check, for refusals and shell commands settled while
// their message is being handled.
void Bridge::answer(std::uint64_t id, commands::CommandResult result) {
    deliver(std::make_shared<PageCall>(resolve_call(id, result)));
}

// Sends the text from `at` on and schedules itself for the rest. An ASCII answer of 2,500,000
// bytes goes as two Part calls of 1,048,576 bytes and a closing one of 402,848. If a cut would
// fall inside a character it moves back to that character's first byte, so a piece may be a few
// bytes short of the limit.
void Bridge::deliver(std::shared_ptr<PageCall> call, std::size_t at) {
    const std::string& text = call->json;
    if (at == 0 && text.size() <= kAnswerPiece) {
        // `text` refers to the string that the next line moves away, so its size is taken first.
        const bool large = text.size() >= kLargeMessage;
        sink_.call(std::move(*call));
        if (large) sink_.release_memory();
        return;
    }
    // A piece ends before a character's continuation bytes: each is UTF-8 of its own.
    std::size_t end = std::min(text.size(), at + kAnswerPiece);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
    // The closing piece keeps the call's own kind, and with it `ok`, which is what settles the
    // promise; those before it only add to the page's store for that id.
    PageCall piece{end == text.size() ? call->kind : PageCall::Kind::Part, call->id, call->ok,
                   text.substr(at, end - at)};
    sink_.call(std::move(piece));
    if (end == text.size()) return sink_.release_memory();
    const auto generation = page_generation_->load();
    // (the pieces of a long answer, each a copy in both processes, sent in a row held back both the window's
    // frames and the page's for a tenth of a second: one a frame)
    sink_.post_next_frame(
        [self = weak_from_this(), call = std::move(call), end, generation, gen = page_generation_] {
            auto b = self.lock();
            // A reload between two pieces ends the delivery here, and the rest of the text is
            // freed with the last reference to the call.
            if (!b || gen->load() != generation) return;
            b->deliver(call, end);
        });
}

// Serves a shell command on the spot. A name that does not parse and one without permission get
// the same "not allowed"; a permitted name that no branch returns for reaches the "not available"
// at the end.
commands::CommandResult Bridge::serve_plugin(std::string_view name, const nlohmann::json& args) {
    const auto parsed = context::parse_plugin_command(name);
    if (!parsed || !context::permission_allows(ctx_, name))
        return std::unexpected(fmt::format("Command {} not allowed", name));
    const auto& pc = *parsed;
    const std::string_view area = pc.area;
    const std::string_view cmd = pc.command;
    // Tells a missing key from a value of the wrong type, each with its own message. uint_arg does
    // the same for numbers and refuses negative ones.
    auto text_arg = [&](std::string_view key) -> Result<std::string> {
        if (!args.is_object() || !args.contains(key))
            return std::unexpected(
                fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                            cmd, cmd, key));
        if (!args[key].is_string()) return std::unexpected(type_error(cmd, key, "a string"));
        return args[key].get<std::string>();
    };
    auto uint_arg = [&](std::string_view key) -> Result<std::uint64_t> {
        if (!args.is_object() || !args.contains(key))
            return std::unexpected(
                fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                            cmd, cmd, key));
        if (!args[key].is_number_unsigned())
            return std::unexpected(type_error(cmd, key, "an unsigned integer"));
        return args[key].get<std::uint64_t>();
    };

    if (area == "window") {
        // The comma runs the void call and then yields nullptr, which becomes a JSON null as the
        // successful answer.
        if (cmd == "close") return host_.window_close(), nullptr;
        if (cmd == "minimize") return host_.window_minimize(), nullptr;
        if (cmd == "toggle_maximize") return host_.window_toggle_maximize(), nullptr;
        if (cmd == "start_dragging") {
            if (auto ok = host_.window_start_dragging(); !ok) return std::unexpected(ok.error());
            return nullptr;
        }
    } else if (area == "app") {
        if (cmd == "version") return ctx_.version;
    } else if (area == "autostart") {
        if (cmd == "is_enabled") return autostart_.is_enabled();
        if (cmd == "enable" || cmd == "disable") {
            auto ok = cmd == "enable" ? autostart_.enable() : autostart_.disable();
            if (!ok) return std::unexpected(ok.error());
            return nullptr;
        }
    } else if (area == "process") {
        if (cmd == "exit") {
            // A missing or null code means 0. Negative integers are accepted, unlike for ids and
            // handlers.
            int code = 0;
            if (args.is_object() && args.contains("code") && !args["code"].is_null()) {
                if (!args["code"].is_number_integer())
                    return std::unexpected(type_error(cmd, "code", "an integer"));
                code = args["code"].get<int>();
            }
            host_.exit(code);
            return nullptr;
        }
        if (cmd == "restart") return host_.restart(), nullptr;
    } else if (area == "opener") {
        if (cmd == "open_url") {
            auto url = text_arg("url");
            if (!url) return std::unexpected(url.error());
            auto allowed = context::check_open_url(ctx_, *url);
            if (!allowed) return std::unexpected(allowed.error());
            // What is opened is the value the check returned, not the argument as the page sent
            // it.
            if (auto ok = host_.open_uri(*allowed); !ok) return std::unexpected(ok.error());
            return nullptr;
        }
    } else if (area == "clipboard-manager") {
        if (cmd == "read_text") {
            auto text = host_.clipboard_read();
            // An empty optional from the host is a rejection, while an empty string would be an
            // ordinary answer.
            if (!text) return std::unexpected(std::string("The clipboard holds no text"));
            return *text;
        }
        if (cmd == "write_text") {
            auto text = text_arg("text");
            if (!text) return std::unexpected(text.error());
            host_.clipboard_write(*text);
            return nullptr;
        }
    } else if (area == "deep-link") {
        if (cmd == "get_current") {
            // Answering here does not mark the start link as delivered, so the first listener
            // still receives it.
            if (!current_link_) return nullptr;
            return nlohmann::json::array({*current_link_});
        }
    } else if (area == "event") {
        if (cmd == "listen") {
            auto event = text_arg("event");
            if (!event) return std::unexpected(event.error());
            auto handler = uint_arg("handler");
            if (!handler) return std::unexpected(handler.error());
            // The counter is not set back on a reload, so an event id from an earlier page never
            // names a listener of the present one.
            const std::uint64_t event_id = next_event_id_++;
            listeners_[*event][event_id] = *handler;
            if (*event == kLinkEvent) {
                std::vector<std::string> links;
                // With a start link A and a later link B waiting, the first listener is sent A and
                // then B, and a second listener gets neither.
                if (current_link_ && !link_delivered_) {
                    link_delivered_ = true;
                    links.push_back(*current_link_);
                }
                links.insert(links.end(), waiting_links_.begin(), waiting_links_.end());
                waiting_links_.clear();
                auto self = weak_from_this();
                // After the listen call has been answered, so the page's handler is in place.
                for (auto& link : links) {
                    sink_.post([self, link = std::move(link)] {
                        if (auto b = self.lock()) b->emit_now(kLinkEvent, nlohmann::json::array({link}));
                    });
                }
            }
            return event_id;
        }
        if (cmd == "unlisten") {
            auto event = text_arg("event");
            if (!event) return std::unexpected(event.error());
            auto event_id = uint_arg("eventId");
            if (!event_id) return std::unexpected(event_id.error());
            // Looks the event up without creating an entry; an unknown event or id changes nothing
            // and still succeeds.
            if (auto it = listeners_.find(*event); it != listeners_.end()) {
                it->second.erase(*event_id);
                if (it->second.empty()) listeners_.erase(it);
            }
            return nullptr;
        }
        if (cmd == "emit") {
            // Once this has succeeded `args` is known to be an object, so the payload can be
            // looked up directly; without one the listeners get null.
            auto event = text_arg("event");
            if (!event) return std::unexpected(event.error());
            // Delivered after this call's answer, like any other event.
            emit(*event, args.contains("payload") ? args["payload"] : nlohmann::json());
            return nullptr;
        }
    }
    // Granted to the page but not offered by this shell.
    return std::unexpected(fmt::format("Command {} not available", name));
}

// Name and payload are copied into the posted function, since the caller's own may be gone by the
// time it runs.
void Bridge::emit(std::string_view name, const nlohmann::json& payload) {
    auto self = weak_from_this();
    sink_.post([self, name = std::string(name), payload] {
        if (auto b = self.lock()) b->emit_now(name, payload);
    });
}

void Bridge::emit_now(const std::string& name, const nlohmann::json& payload) {
    const auto it = listeners_.find(name);
    if (it == listeners_.end()) return;
    // Copy: a handler may unlisten while we deliver.
    const auto targets = it->second;
    // Each listener gets its own call. For listener 3 with callback 12 the page runs callback(12,
    // ...) with an object holding the event's name, the id 3 and the payload.
    for (const auto& [event_id, callback] : targets) {
        sink_.call(callback_call(callback, {{"event", name}, {"id", event_id}, {"payload", payload}}));
    }
}

// At most 19 digits are taken: the largest such number, 9999999999999999999, is below 2^64, so the
// sum cannot overflow. For "__QV_CHANNEL__:42" the loop goes 0, 4, 42. The prefix alone, a sign or
// any other character gives nullopt.
std::optional<std::uint64_t> Bridge::channel_id(const nlohmann::json& arg) {
    constexpr std::string_view prefix = "__QV_CHANNEL__:";
    if (!arg.is_string()) return std::nullopt;
    const std::string& text = arg.get_ref<const std::string&>();
    if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() > prefix.size() + 19)
        return std::nullopt;
    std::uint64_t id = 0;
    for (char c : std::string_view(text).substr(prefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return id;
}

// The generation is read when the message is sent and again when its turn comes, so one still
// queued at a reload is dropped.
void Bridge::channel_send(std::uint64_t channel, const nlohmann::ordered_json& message) {
    auto self = weak_from_this();
    const auto generation = page_generation_->load();
    sink_.post([self, channel, message, generation] {
        auto b = self.lock();
        if (!b || b->page_generation_->load() != generation) return;
        b->sink_.call(callback_call(channel, message));
    });
}

// Clearing the flag makes this link wait for the next listen call; listeners already in place are
// not told of it.
void Bridge::set_current_link(std::optional<std::string> link) {
    current_link_ = std::move(link);
    link_delivered_ = false;
}

// The text is wrapped as a list of one because deep_link_from_args accepts exactly one argument.
bool Bridge::open_link(std::string_view text) {
    auto link = deep_link_from_args({std::string(text)}, link_schemes(ctx_));
    if (!link) return false;
    if (listening(kLinkEvent)) {
        emit(kLinkEvent, nlohmann::json::array({*link}));
    } else {
        waiting_links_.push_back(std::move(*link));
    }
    return true;
}

// The map's transparent comparison lets a string_view be looked up without building a string.
bool Bridge::listening(std::string_view event) const {
    const auto it = listeners_.find(event);
    return it != listeners_.end() && !it->second.empty();
}

// The start link, its delivered flag and the waiting links stay, so a link not yet handed over
// reaches the new page's first listener. `reading_` stays as well: a read under way clears it when
// it completes.
void Bridge::reset_page() {
    listeners_.clear();
    if (std::ranges::any_of(parted_, [](const auto& p) { return p.second.size >= kLargeMessage; }))
        sink_.release_memory();
    parted_.clear();
    parted_bytes_ = 0;
    waiting_.clear();
    // From here on, replies, pieces and reads that noted the old generation are dropped when they
    // come up.
    page_generation_->fetch_add(1);
}

// The scheme is compared in lower case but the argument is returned as written: with "qv" in
// `schemes`, "QV:abc" matches and comes back as "QV:abc". An entry of `schemes` with capitals
// would never match.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes) {
    if (args.size() != 1) return std::nullopt;
    const std::string& arg = args[0];
    const auto colon = arg.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string scheme = text::ascii_lower(std::string_view(arg).substr(0, colon));
    for (const auto& s : schemes) {
        if (s == scheme) return arg;
    }
    return std::nullopt;
}

std::vector<std::string> link_schemes(const context::Context& ctx) {
    std::vector<std::string> schemes;
    static const nlohmann::json::json_pointer where("/deep-link/desktop/schemes");
    // Tested first because at() throws on a missing path. A missing or non-array setting gives an
    // empty list, with which no link is accepted.
    if (!ctx.services.contains(where) || !ctx.services.at(where).is_array()) return schemes;
    for (const auto& s : ctx.services.at(where))
        if (s.is_string()) schemes.push_back(s.get<std::string>());
    return schemes;
}

}  // namespace qv::shell
