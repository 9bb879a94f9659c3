// The Web page: starts the web door's administration console.
#pragma once

#include <string>

#include "admin/panel/model/asker.h"

namespace qv::panel {

class WebPage {
 public:
  explicit WebPage(Asker& asker) : asker_(asker) {}

  // What "&Open Administration Page" opens: `ISMPath` of SOFTWARE\Tavrik\Lantra when set,
  // else webgated's administration page (http://127.0.0.1:PORT/ADMIN_PAGE
  // from its configuration: `admin_page` and the first loopback listen
  // address). Empty when neither is known.
  static std::string ConsoleTarget();
  // "&Open Administration Page": opens the target with xdg-open; warning 248 on failure.
  bool StartConsole();

 private:
  Asker& asker_;
};

}  // namespace qv::panel
