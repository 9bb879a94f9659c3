// GTK back end: message boxes and dialogs as GTK windows. GTK runs on a
// thread of its own; each call hands its window to that thread and waits for
// the answer, so the caller's thread may be any thread.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ui/box_style.h"
#include "platform/ui/gtk/dialog_view.h"
#include "platform/ui/label_text.h"
#include "platform/ui/open_window.h"
#include "platform/ui/record.h"
#include "platform/ui/ui.h"

namespace qv::ui::gtk {
namespace {

// The answer of one window, handed from the GTK thread to the caller.
class Answer {
 public:
  void Set(int answer) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (done_) return;
      done_ = true;
      answer_ = answer;
    }
    ready_.notify_all();
  }
  int Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    ready_.wait(guard, [this] { return done_; });
    return answer_;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  bool done_ = false;
  int answer_ = kIdTimedOut;
};

// Runs `work` on the GTK thread.
void OnGtkThread(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The GTK thread's end, for the process's exit.
struct GtkThreadState {
  std::mutex lock;
  std::condition_variable stopped;
  bool running = false;
  std::thread::id id;
};

GtkThreadState& ThreadState() {
  static auto* state = new GtkThreadState();
  return *state;
}

// At exit the GTK thread leaves its loop before the libraries under GTK free
// their process-wide state (their exit handlers run after this one, which is
// registered once GTK has drawn). The wait is bounded.
void StopGtkAtExit() {
  GtkThreadState& state = ThreadState();
  std::unique_lock<std::mutex> guard(state.lock);
  if (!state.running || std::this_thread::get_id() == state.id) return;
  guard.unlock();
  OnGtkThread([] { gtk_main_quit(); });
  guard.lock();
  state.stopped.wait_for(guard, std::chrono::seconds(2), [&state] { return !state.running; });
}

void StopGtkAtExitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(StopGtkAtExit); });
}

// Starts GTK on its thread once per process; false when the display cannot
// be opened.
bool StartGtk() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    struct Start {
      std::mutex lock;
      std::condition_variable ready;
      int state = 0;  // 0 starting, 1 running, 2 failed
      // Notified under the lock: the waiter frees this once it has the lock.
      void Set(int value) {
        std::lock_guard<std::mutex> guard(lock);
        state = value;
        ready.notify_all();
      }
    } start;
    std::thread([&start] {
      // The X11 back end first: Wayland has no top-most windows.
      gdk_set_allowed_backends("x11,*");
      if (!gtk_init_check(nullptr, nullptr)) return start.Set(2);
      // Running is said from inside the loop, once it owns the main context:
      // from then on work handed over always runs on this thread.
      g_idle_add(
          +[](gpointer data) -> gboolean {
            static_cast<Start*>(data)->Set(1);
            return G_SOURCE_REMOVE;
          },
          &start);
      {
        std::lock_guard<std::mutex> guard(ThreadState().lock);
        ThreadState().running = true;
        ThreadState().id = std::this_thread::get_id();
      }
      gtk_main();
      std::lock_guard<std::mutex> guard(ThreadState().lock);
      ThreadState().running = false;
      ThreadState().stopped.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(start.lock);
    start.ready.wait(guard, [&start] { return start.state != 0; });
    started = start.state == 1;
  });
  return started;
}

// One window shown for one call; lives on the GTK thread from its start to
// its end (a dialog's window then stays, parked, for the next round or until
// its thread's dialog scope ends).
class Shown {
 public:
  virtual ~Shown() {
    Stop();
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  GtkWidget* Window() const { return window_; }
  bool Ended() const { return ended_; }

  // Ends the window's call with `answer` (once per call).
  void End(int answer) {
    if (ended_) return;
    ended_ = true;
    StopWatch();
    if (!KeepsTimer()) StopTimer();
    Forget(this);
    Finish(answer);
    Answer* caller = answer_;
    answer_ = nullptr;
    open_ = nullptr;
    Release();
    caller->Set(answer);
  }

 protected:
  // A call begins: answer to `answer`, end when `open` is closed, and after
  // `timeout` seconds, which mouse movement renews with `restart` seconds.
  // A `timeout` of 0 leaves a running timer as it is.
  void Begin(Answer* answer, const internal::OpenWindow* open, ThreadKey thread, uint32_t timeout,
             uint32_t restart) {
    answer_ = answer;
    open_ = open;
    thread_ = thread;
    restart_ = restart;
    ended_ = false;
    Active()[thread_] = this;
    if (open_->WakeFd() >= 0) {
      closeWatch_ = g_unix_fd_add(
          open_->WakeFd(), G_IO_IN,
          +[](gint, GIOCondition, gpointer self) -> gboolean {
            static_cast<Shown*>(self)->closeWatch_ = 0;
            static_cast<Shown*>(self)->End(kIdClosed);
            return G_SOURCE_REMOVE;
          },
          this);
    }
    if (timeout != 0) Arm(timeout);
  }

  // The window that takes a thread's call now (one per thread: calls wait).
  static std::map<ThreadKey, Shown*>& Active() {
    static auto* active = new std::map<ThreadKey, Shown*>();
    return *active;
  }
  static void Forget(Shown* shown) {
    auto it = Active().find(shown->thread_);
    if (it != Active().end() && it->second == shown) Active().erase(it);
  }

  // Shows the window just built.
  void Show(GtkWidget* window, bool topmost) {
    window_ = window;
    gtk_widget_add_events(window_, GDK_POINTER_MOTION_MASK);
    g_signal_connect(window_, "motion-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Shown*>(self)->Activity();
                       return FALSE;
                     }),
                     this);
    if (topmost) gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_widget_show_all(window_);
    AfterShow();
    gtk_window_present(GTK_WINDOW(window_));
    StopGtkAtExitOnce();
  }

  virtual void AfterShow() {}
  // Last words before the caller gets the answer.
  virtual void Finish(int answer) {}
  // The window's end: deletes this object, or parks it.
  virtual void Release() { delete this; }
  // True when the timer goes on after the call ended (a parked dialog).
  virtual bool KeepsTimer() const { return false; }
  // The timer fired.
  virtual void Expire() { End(kIdTimedOut); }
 public:
  // The dialog under this window timed out: this window goes with it.
  virtual void CloseOver() { End(kIdTimedOut); }

 protected:

  bool TimerRunning() const { return timer_ != 0; }
  ThreadKey Thread() const { return thread_; }

  GtkWidget* window_ = nullptr;

 private:
  void Arm(uint32_t seconds) {
    StopTimer();
    timer_ = g_timeout_add_seconds(
        seconds,
        +[](gpointer self) -> gboolean {
          static_cast<Shown*>(self)->timer_ = 0;
          static_cast<Shown*>(self)->Expire();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void Activity() {
    if (!ended_ && timer_ != 0 && restart_ != 0) Arm(restart_);
  }

  void StopTimer() {
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
  }
  void StopWatch() {
    if (closeWatch_ != 0) g_source_remove(closeWatch_);
    closeWatch_ = 0;
  }
  void Stop() {
    StopTimer();
    StopWatch();
    if (!ended_) Forget(this);
  }

  Answer* answer_ = nullptr;
  const internal::OpenWindow* open_ = nullptr;
  ThreadKey thread_ = 0;
  uint32_t restart_ = 0;
  guint timer_ = 0;
  guint closeWatch_ = 0;
  bool ended_ = true;
};

class ShownBox final : public Shown {
 public:
  void Build(Answer* answer, const internal::OpenWindow* open, ThreadKey thread,
             uint32_t timeout, const std::string& caption, const std::string& text,
             uint32_t style, GtkWindow* over) {
    const char* icon = nullptr;
    switch (style & kMbIconMask) {
      case kMbIconStop:
        icon = "dialog-error-symbolic";
        break;
      case kMbIconQuestion:
        icon = "dialog-question-symbolic";
        break;
      case kMbIconExclamation:
        icon = "dialog-warning-symbolic";
        break;
      case kMbIconInformation:
        icon = "dialog-information-symbolic";
        break;
    }
    GtkWidget* box = gtk_dialog_new();
    if (over != nullptr) gtk_window_set_transient_for(GTK_WINDOW(box), over);
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(box), FALSE);
    gtk_window_set_title(GTK_WINDOW(box), DesktopLabel(caption).c_str());
    gtk_window_set_position(GTK_WINDOW(box),
                            over != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(row), 12);
    if (icon != nullptr) {
      GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
      gtk_image_set_pixel_size(GTK_IMAGE(image), 48);
      gtk_widget_set_valign(image, GTK_ALIGN_START);
      gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    }
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(box))), row, TRUE, TRUE, 0);
    buttons_ = internal::BoxButtons(style);
    for (int id : buttons_) {
      gtk_dialog_add_button(GTK_DIALOG(box), ("_" + std::string(internal::ButtonText(id))).c_str(), id);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(box), internal::BoxDefaultButton(style));
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer self) {
                       static_cast<ShownBox*>(self)->OnResponse(response);
                     }),
                     this);
    Begin(answer, open, thread, timeout, 0);
    Show(box, (style & kMbTopmost) != 0);
  }

 private:
  void OnResponse(int response) {
    if (response > 0) return End(response);
    // Closed by the window manager: Cancel where there is one, the only
    // button of a one-button box; otherwise the box stays.
    for (int id : buttons_) {
      if (id == kIdCancel) return End(kIdCancel);
    }
    if (buttons_.size() == 1) End(buttons_[0]);
  }

  std::vector<int> buttons_;
};

class ShownDialog;
ShownDialog* ParkedDialog(ThreadKey thread);

class ShownDialog final : public Shown {
 public:
  ShownDialog(Dialog& dialog, DialogHooks* hooks, ThreadKey thread, int scopeDepth)
      : dialog_(&dialog), hooks_(hooks), thread_(thread), scopeDepth_(scopeDepth) {}
  // The window goes before the view its signals reach.
  ~ShownDialog() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    window_ = nullptr;
  }

  // True when this parked window shows `dialog` (its last round).
  bool Shows(const Dialog& dialog) const {
    return dialog_ == &dialog && dialog.templateId == templateId_;
  }

  void Build(Answer* answer, const internal::OpenWindow* open) {
    templateId_ = dialog_->templateId;
    // A dialog opened over a parked one (its own window for one round) ends
    // with its round.
    nested_ = ParkedDialog(thread_) != nullptr;
    view_.onChoice = [this](size_t index) {
      if (Ended() || building_) return;
      ReadBack(view_, *dialog_);
      if (hooks_ != nullptr) hooks_->OnChoiceChanged(*dialog_, dialog_->choices[index].id);
      Refresh(*dialog_, view_);
      if (dialog_->choices[index].endsRound) End(dialog_->choices[index].id);
    };
    view_.onButton = [this](int id) {
      if (!Ended()) End(id);
    };
    building_ = true;
    gtk::Build(*dialog_, view_);
    building_ = false;
    for (const Button& b : dialog_->buttons) cancelOnClose_ = cancelOnClose_ || b.id == kIdCancel;
    g_signal_connect(view_.window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<ShownDialog*>(self)->End(kIdCancel);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view_.window, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer self) -> gboolean {
                       auto* shown = static_cast<ShownDialog*>(self);
                       if (key->keyval != GDK_KEY_Escape || !shown->cancelOnClose_) return FALSE;
                       shown->End(kIdCancel);
                       return TRUE;
                     }),
                     this);
    Begin(answer, open, thread_, Timeout(), Restart());
    Show(view_.window, dialog_->topmost);
  }

  // The next round of the same dialog, in the same window: the dialog's
  // logic may have changed entries, texts and the focus.
  void Resume(Answer* answer, const internal::OpenWindow* open, DialogHooks* hooks) {
    hooks_ = hooks;
    gtk_widget_set_sensitive(window_, TRUE);  // before the focus moves
    building_ = true;
    PushValues(*dialog_, view_);
    building_ = false;
    Refresh(*dialog_, view_);
    // The dialog's timer ran on under the windows opened over it.
    Begin(answer, open, thread_, TimerRunning() ? 0 : Timeout(), Restart());
    if (expired_) return End(kIdTimedOut);
    gtk_window_present(GTK_WINDOW(window_));
  }

  void CloseOver() override { End(kIdClosed); }

  // True when the dialog scope this window was opened in has ended (a
  // dialog shown outside any scope goes with the next scope's end).
  bool ScopeGone(int depthNow) const { return scopeDepth_ == 0 || scopeDepth_ > depthNow; }

 private:
  uint32_t Timeout() const { return internal::EffectiveTimeout(dialog_->timeoutSeconds); }
  uint32_t Restart() const {
    return dialog_->timeoutSeconds != 0 ? internal::EffectiveTimeout(dialog_->restartSeconds) : 0;
  }

  void AfterShow() override {
    Refresh(*dialog_, view_);
    FocusField(*dialog_, view_);
  }

  void Finish(int answer) override {
    ReadBack(view_, *dialog_);
    ClearSecrets(*dialog_, view_);
  }

  bool KeepsTimer() const override { return !nested_; }

  // Parked, the time-out also ends the window opened over the dialog; the
  // next round then ends at once.
  void Expire() override {
    if (!Ended()) return End(kIdTimedOut);
    expired_ = true;
    auto over = Active().find(thread_);
    if (over != Active().end() && over->second != this) over->second->CloseOver();
  }

  // The window stays, insensitive, under the message boxes of this round
  // until the next round or the end of the thread's dialog scope.
  void Release() override;

  Dialog* dialog_;
  int templateId_ = 0;
  DialogHooks* hooks_;
  ThreadKey thread_;
  int scopeDepth_;
  DialogView view_;
  bool building_ = false;
  bool cancelOnClose_ = false;
  bool nested_ = false;
  bool expired_ = false;
};

// The dialog windows kept between rounds, by thread (GTK thread only).
std::map<ThreadKey, ShownDialog*>& Parked() {
  static auto* parked = new std::map<ThreadKey, ShownDialog*>();
  return *parked;
}

void DropParked(ThreadKey thread) {
  auto it = Parked().find(thread);
  if (it == Parked().end()) return;
  delete it->second;
  Parked().erase(it);
}

ShownDialog* ParkedDialog(ThreadKey thread) {
  auto it = Parked().find(thread);
  return it == Parked().end() ? nullptr : it->second;
}

GtkWindow* ParkedWindow(ThreadKey thread) {
  ShownDialog* parked = ParkedDialog(thread);
  return parked != nullptr ? GTK_WINDOW(parked->Window()) : nullptr;
}

void ShownDialog::Release() {
  if (nested_) {
    delete this;
    return;
  }
  gtk_widget_set_sensitive(window_, FALSE);
  if (ParkedDialog(thread_) != this) DropParked(thread_);
  Parked()[thread_] = this;
}

class GtkBackend final : public Backend {
 public:
  const char* Name() const override { return "gtk"; }

  int MessageBox(const std::string& caption, const std::string& text, uint32_t style,
                 uint32_t timeoutSeconds) override {
    internal::OpenWindow open;
    if (open.Closed()) return kIdClosed;
    Answer answer;
    ThreadKey thread = CurrentThreadKey();
    uint32_t timeout = internal::EffectiveTimeout(timeoutSeconds);
    OnGtkThread([&] {
      (new ShownBox())->Build(&answer, &open, thread, timeout, caption, text, style,
                              ParkedWindow(thread));
    });
    int result = answer.Wait();
    Record(internal::BoxRecord(caption, text, style, timeoutSeconds, result, "gtk"));
    return result;
  }

  int Dialog(qv::ui::Dialog& dialog, DialogHooks* hooks) override {
    internal::OpenWindow open;
    if (open.Closed()) return kIdClosed;
    Answer answer;
    ThreadKey thread = CurrentThreadKey();
    int depth = internal::ScopeDepth();
    OnGtkThread([&] {
      ShownDialog* parked = ParkedDialog(thread);
      if (parked != nullptr && parked->Shows(dialog)) {
        Parked().erase(thread);
        parked->Resume(&answer, &open, hooks);
        return;
      }
      (new ShownDialog(dialog, hooks, thread, depth))->Build(&answer, &open);
    });
    int result = answer.Wait();
    Record(internal::DialogRecord(dialog, result, "gtk"));
    return result;
  }

  void ScopeEnded() override {
    ThreadKey thread = CurrentThreadKey();
    int depth = internal::ScopeDepth();
    OnGtkThread([thread, depth] {
      ShownDialog* parked = ParkedDialog(thread);
      if (parked != nullptr && parked->ScopeGone(depth)) DropParked(thread);
    });
  }

 private:
  // With TAVRIK_UI_RECORD set, every window's end is recorded as the scripted
  // back end records it, so that tests can read what was shown.
  static void Record(const std::string& line) { internal::AppendToRecordOfEnvironment(line); }
};

}  // namespace
}  // namespace qv::ui::gtk

// The module's one entry: a new back end, or null when the display cannot
// be opened.
extern "C" __attribute__((visibility("default"))) qv::ui::Backend* qvui_gtk_make_backend() {
  if (!qv::ui::gtk::StartGtk()) return nullptr;
  return new qv::ui::gtk::GtkBackend();
}
