/*
 * Runs procedure-driven dialog windows through the ui back end. DialogWindow keeps a text Item for
 * each template control with a non-negative id. RunWindowDialog sends the init message, then loops
 * until the procedure ends the window: BuildDialog turns the template and the current item texts
 * into a ui Dialog, RunDialog shows it, edited field values are copied back into the items, and
 * the pressed button reaches the procedure as a command. The procedure reads and changes items,
 * and ends the loop, through the functions below, which receive the window as an opaque pointer.
 */
#include "platform/ui/dialog_window.h"

#include <algorithm>
#include <cstring>

#include "platform/ui/ui.h"

namespace qv::ui {

class DialogWindow {
 public:
  // Each control with id >= 0 gets an item that starts with the template text and no length limit.
  // Controls with negative ids get no item, so they cannot be read or set later.
  DialogWindow(const WindowTemplate& t, WindowProc p) : tmpl(t), proc(p) {
    for (const ControlTemplate& c : tmpl.controls) {
      if (c.id >= 0) items.push_back({c.id, c.text, 0});
    }
  }
  ~DialogWindow() {
    // Item texts may hold typed secrets, so they are zeroed before the vector frees them.
    for (Item& item : items) Wipe(item.text);
  }

  struct Item {
    int id;
    std::string text;
    size_t limit;  // 0: none
  };

  Item* Find(int id) {
    for (Item& item : items) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }

  // The characters are zeroed through a volatile pointer so the stores are not dropped as dead
  // writes before the string is emptied.
  static void Wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
  }

  const WindowTemplate& tmpl;
  WindowProc proc;
  std::vector<Item> items;
  // Set by EndWindowDialog. RunWindowDialog checks it after each command it sends.
  bool ended = false;
  intptr_t result = 0;
  // True only for windows from CreateModelessWindow. It makes SetWindowItemText report new text as
  // a status line.
  bool modeless = false;
};

namespace {

// The ui dialog for the window's current controls.
Dialog BuildDialog(DialogWindow& w, uint32_t timeoutSeconds) {
  Dialog d;
  d.templateId = w.tmpl.id;
  d.caption = w.tmpl.title;
  d.timeoutSeconds = timeoutSeconds;
  // Holds the latest kLabel text. It is given to the next edit or password field and then cleared,
  // so a label names only the field that follows it.
  std::string label;
  for (const ControlTemplate& c : w.tmpl.controls) {
    DialogWindow::Item* item = w.Find(c.id);
    const std::string& text = item != nullptr ? item->text : c.text;
    switch (c.kind) {
      case ControlKind::kIcon:
        break;
      case ControlKind::kText:
        // Ids of 0 or below are passed on as 0.
        d.texts.push_back({c.id > 0 ? c.id : 0, text, true, {}});
        break;
      case ControlKind::kLabel:
        label = c.text;
        break;
      case ControlKind::kEdit:
      case ControlKind::kPassword: {
        Field f;
        f.id = c.id;
        f.label = label;
        f.secret = c.kind == ControlKind::kPassword;
        // A password field always starts empty on screen, even when its item holds text.
        f.value = f.secret ? std::string() : text;
        f.maxLength = item != nullptr ? item->limit : 0;
        // The first edit or password field in template order gets the focus.
        if (d.focus == 0) d.focus = c.id;
        d.fields.push_back(std::move(f));
        label.clear();
        break;
      }
      case ControlKind::kButton:
        d.buttons.push_back({c.id, c.text});
        break;
    }
  }
  return d;
}

}  // namespace

intptr_t RunWindowDialog(const WindowTemplate& tmpl, WindowProc proc, intptr_t param,
                         uint32_t timeoutSeconds) {
  DialogWindow w(tmpl, proc);
  proc(&w, kMsgInitDialog, 0, param);
  while (!w.ended) {
    Dialog d = BuildDialog(w, timeoutSeconds);
    // Without buttons nothing could send a command to end the loop, so the dialog returns -1.
    if (d.buttons.empty()) return -1;
    int answer = RunDialog(d, nullptr);
    // Each returned value replaces its item's text and is cut to the item's limit if one is set.
    // For example, with a limit of 4, "secret" is stored as "secr". The copy held in the ui Dialog
    // is then wiped.
    for (Field& f : d.fields) {
      if (DialogWindow::Item* item = w.Find(f.id)) {
        DialogWindow::Wipe(item->text);
        item->text = f.value;
        if (item->limit != 0 && item->text.size() > item->limit) item->text.resize(item->limit);
      }
      DialogWindow::Wipe(f.value);
    }
    if (answer == kIdTimedOut || answer == kIdClosed) answer = kIdCancel;
    proc(&w, kMsgCommand, static_cast<uintptr_t>(answer), 0);
  }
  return w.result;
}

void* CreateModelessWindow(const WindowTemplate& tmpl, WindowProc proc, intptr_t param) {
  // The caller owns the window. It lives until DestroyModelessWindow deletes it.
  auto* w = new DialogWindow(tmpl, proc);
  w->modeless = true;
  proc(w, kMsgInitDialog, 0, param);
  return w;
}

void DestroyModelessWindow(void* window) { delete static_cast<DialogWindow*>(window); }

void EndWindowDialog(void* window, intptr_t result) {
  if (window == nullptr) return;
  auto* w = static_cast<DialogWindow*>(window);
  w->ended = true;
  w->result = result;
}

size_t GetWindowItemText(void* window, int id, char* buffer, size_t size) {
  if (window == nullptr || buffer == nullptr || size == 0) return 0;
  DialogWindow::Item* item = static_cast<DialogWindow*>(window)->Find(id);
  // Example: text "hello" with size 4 copies "hel" and returns 3. An unknown id yields an empty
  // string.
  size_t n = item != nullptr ? std::min(item->text.size(), size - 1) : 0;
  if (n != 0) std::memcpy(buffer, item->text.data(), n);
  buffer[n] = '\0';
  return n;
}

void SetWindowItemText(void* window, int id, const char* text) {
  if (window == nullptr) return;
  auto* w = static_cast<DialogWindow*>(window);
  DialogWindow::Item* item = w->Find(id);
  if (item == nullptr) return;
  item->text = text != nullptr ? text : "";
  if (w->modeless) ShowStatus(w->tmpl.title, item->text);
}

void LimitWindowItemText(void* window, int id, size_t maxLength) {
  if (window == nullptr) return;
  if (DialogWindow::Item* item = static_cast<DialogWindow*>(window)->Find(id)) {
    item->limit = maxLength;
  }
}

}  // namespace qv::ui
