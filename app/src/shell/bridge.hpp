// The page's road to the native half. The page posts {id, cmd, args}; every id is answered exactly once with
// one JSON value or one rejection text, always on the loop thread. Shell commands ("plugin:area|command") are
// checked against the context's permission table and served here; every other name goes to the program's
// command handler. Events reach the page through the callbacks it registered with plugin:event|listen.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/dispatch.hpp"
#include "context/context.hpp"
#include "platform/app.hpp"
#include "shell/autostart.hpp"
#include "text/json_text.hpp"
#include "text/result.hpp"

namespace qv::shell {

class Updater;

// One call of the page's side of the bridge: `window.__QV_NATIVE__.resolve(id, ok, json)` for an answer,
// `window.__QV_NATIVE__.callback(id, json)` for an event or a channel's message. The value goes beside the
// script as an argument, never into its source: the engine keeps the source of the scripts it evaluates
// for a while, and answers run to megabytes (a downloaded subscription, the stored list). An answer's text
// longer than kAnswerPiece goes in pieces: `window.__QV_NATIVE__.part(id, json)` for each but the last,
// which the resolve call carries.
struct PageCall {
    enum class Kind : std::uint8_t { Resolve, Callback, Part };
    Kind kind = Kind::Resolve;
    std::uint64_t id = 0;
    bool ok = true;    // (Resolve only) fulfil or reject
    std::string json;  // the value as JSON text, or a piece of it; valid UTF-8
};

// The most bytes of an answer's text in one page call. Each call holds the loop thread and the page's for
// the time it takes to carry and convert its text; the pieces go in turns of the loop of their own.
inline constexpr std::size_t kAnswerPiece = std::size_t{1} << 20;

// The body of a page call: the same few words for every call of a kind and outcome, its values named `id`
// and `json`.
std::string_view page_call_body(const PageCall& call);

// Where the bridge's answers go: the web view, or a recorder in tests.
class ScriptSink {
  public:
    virtual ~ScriptSink() = default;
    // Runs the call in the page; called on the loop thread only.
    virtual void call(PageCall call) = 0;
    // A message of a megabyte or more went to or came from the page: what carried it may go back to the
    // system once the page has it (called on the loop thread; a burst may ask many times).
    virtual void release_memory() {}
    // Runs `fn` on the loop thread (at once when already there is allowed, but not required).
    virtual void post(std::function<void()> fn) = 0;
    // As post, but a frame's time later, behind the window's drawing: for work in a row that, posted back to
    // back, would hold the window's frames and the page's (here as post).
    virtual void post_next_frame(std::function<void()> fn) { post(std::move(fn)); }
    // Runs `fn` off the loop thread, for work on a message too long to hold the loop for (here by default).
    virtual void work(std::function<void()> fn) {
        const auto run = std::move(fn);
        run();
    }
};

// The desktop operations behind the shell commands the page uses.
class ShellHost {
  public:
    virtual ~ShellHost() = default;
    virtual void window_close() = 0;
    virtual void window_minimize() = 0;
    virtual void window_toggle_maximize() = 0;
    virtual Result<void> window_start_dragging() = 0;
    virtual std::optional<std::string> clipboard_read() = 0;
    virtual void clipboard_write(const std::string& text) = 0;
    virtual Result<void> open_uri(const std::string& uri) = 0;
    virtual void exit(int code) = 0;
    virtual void restart() = 0;
};

// The script that defines the page's side of the bridge; injected before the page's own scripts. Its
// `invokeText` gives a command's answer as the JSON text it arrived in, in its pieces (a failure still as its
// text); its `invokeArgsParts` posts one call's message in parts (see Bridge::on_message).
std::string_view bridge_script();

// The most bytes of one call's message in parts; the stored list of 200,000 servers is some 65 MB.
inline constexpr std::size_t kMaxPartedMessage = std::size_t{256} << 20;
// The most bytes that the calls in parts hold together, from their first part until their message has been
// read (unfinished calls are held until the page is reloaded; finished ones may wait behind a long message
// being read): no more than one call may.
inline constexpr std::size_t kMaxPartedTotal = kMaxPartedMessage;

// The page calls for one answer and for one callback's message.
PageCall resolve_call(std::uint64_t id, const commands::CommandResult& result);
PageCall callback_call(std::uint64_t callback, const nlohmann::ordered_json& payload);

using CommandHandler =
    std::function<void(std::string_view name, const nlohmann::json& args, commands::Reply reply)>;

class Bridge : public std::enable_shared_from_this<Bridge> {
  public:
    Bridge(const context::Context& ctx, ScriptSink& sink, ShellHost& host, Autostart autostart,
           CommandHandler commands, std::size_t max_parted_message = kMaxPartedMessage,
           std::size_t max_parted_total = kMaxPartedTotal);

    // One message posted by the page. Malformed messages (no integer id) are dropped: there is no one to
    // answer.
    //
    // A long message may come in parts, "part:<id>:<index>:<more|last>:<text>", index counting from 0: the
    // texts of one call's parts, put together in order, are its message, read as above once the last has
    // come; a message so joined that is not call <id>'s own (another id, none, not JSON) refuses call <id>.
    // A part that is not the call's next one, that would take the call past `max_parted_message` bytes, or
    // that would take the calls under way together past `max_parted_total`, ends its own call with a
    // refusal (the others go on); a part of no call under way (other than a first) is dropped, as are the
    // parts held when the page is reloaded.
    //
    // The messages run in the order they came. One of a megabyte or more is read off the loop thread (the
    // sink's work); the messages after it wait for it. Those of a page since reloaded do not run.
    void on_message(std::string_view text);

    // Sends an event to the page's listeners of `name`; any thread.
    void emit(std::string_view name, const nlohmann::json& payload);

    // The link that started the program (URL-scheme delivery); sent once to the first listener of
    // "deep-link://new-url" and answered by plugin:deep-link|get_current.
    void set_current_link(std::optional<std::string> link);

    // A link that a later start of the program handed over: checked as that start's only argument would
    // be, then sent to the page in "deep-link://new-url" like the start link. A page that does not listen
    // yet gets it when it begins to, after the start link. Returns whether it was a link of ours.
    bool open_link(std::string_view text);

    // Whether the page listens to `event` now.
    [[nodiscard]] bool listening(std::string_view event) const;

    // A progress channel the page passed as an argument ("__QV_CHANNEL__:<id>"), and a message to it; any
    // thread. Messages to a reloaded page are dropped.
    static std::optional<std::uint64_t> channel_id(const nlohmann::json& arg);
    void channel_send(std::uint64_t channel, const nlohmann::ordered_json& message);

    // The self-updater behind plugin:updater|check and plugin:updater|download_and_install, which answer
    // later. Without one those commands are not available.
    void set_updater(std::shared_ptr<Updater> updater);

    // Forgets the page's listeners and callbacks (the page was reloaded).
    void reset_page();

  private:
    // A reply that may come from any thread: the first answer wins, and it reaches the page only if the
    // page has not been reloaded meanwhile.
    commands::Reply later_reply(std::uint64_t id);
    void serve_updater(std::string_view cmd, const nlohmann::json& args, commands::Reply reply);
    commands::CommandResult serve_plugin(std::string_view name, const nlohmann::json& args);
    void answer(std::uint64_t id, commands::CommandResult result);
    // Sends an answer's page call, in pieces where it is long: from byte `at` of its text on.
    void deliver(std::shared_ptr<PageCall> call, std::size_t at = 0);
    void emit_now(const std::string& name, const nlohmann::json& payload);
    // A whole message: its text in one piece or more, and the call whose parts it was joined from (whose
    // bytes count in `parted_bytes_` until it has been read).
    struct Whole {
        std::optional<std::uint64_t> parted_id;
        std::vector<std::string> pieces;
    };
    // Runs a whole message now, or after those before it; a long one is read off the loop thread first.
    void accept(Whole message);
    void next_message();
    void run_message(std::string_view text, std::optional<std::uint64_t> parted_id);
    void run_read(std::string_view text, std::expected<nlohmann::json, qv::text::JsonTextError> read,
                  std::optional<std::uint64_t> parted_id);
    // Keeps a part of a call; its whole message, in its parts' texts, once the last has come.
    std::optional<Whole> take_part(std::string_view text);
    // Forgets the parts of call `id` and refuses the call with `why`.
    void refuse_parted(std::uint64_t id, std::string why);

    const context::Context& ctx_;
    ScriptSink& sink_;
    ShellHost& host_;
    Autostart autostart_;
    CommandHandler commands_;
    std::uint64_t next_event_id_ = 1;
    // event name -> (event id -> page callback id)
    std::map<std::string, std::map<std::uint64_t, std::uint64_t>, std::less<>> listeners_;
    std::optional<std::string> current_link_;
    bool link_delivered_ = false;
    std::vector<std::string> waiting_links_;  // handed over before the page listened
    std::shared_ptr<Updater> updater_;
    std::shared_ptr<std::atomic<std::uint64_t>> page_generation_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::size_t max_parted_message_;
    std::size_t max_parted_total_;
    struct Parted {
        std::uint64_t next = 0;  // the index of the part awaited
        std::size_t size = 0;    // the bytes of the parts so far
        std::vector<std::string> texts;
    };
    std::map<std::uint64_t, Parted> parted_;  // calls whose message is coming in parts, by id
    std::size_t parted_bytes_ = 0;  // the texts of calls in parts, in parted_ and waiting_ or being read
    // Whole messages that wait to run: behind one being read off the loop thread, or read there themselves.
    // A message that came in parts is kept in them until it is read.
    std::deque<Whole> waiting_;
    bool reading_ = false;
};

// Adapts a Bridge to the App's event sink.
class BridgeEvents : public platform::EventSink {
  public:
    explicit BridgeEvents(std::weak_ptr<Bridge> bridge) : bridge_(std::move(bridge)) {}
    void emit(std::string_view name, const nlohmann::json& payload) override {
        if (auto b = bridge_.lock()) b->emit(name, payload);
    }

  private:
    std::weak_ptr<Bridge> bridge_;
};

// The deep link among the program's arguments: the only argument, when its scheme is one of `schemes`.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes);

// The URL schemes the context's deep-link settings name.
std::vector<std::string> link_schemes(const context::Context& ctx);

}  // namespace qv::shell
