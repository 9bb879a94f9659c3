// The system's local groups: each grants its members what they need and no
// more. The package creates them; packaging/tmpfiles/tavrik.conf gives them
// their directories.
#pragma once

namespace qv::paths {

// The token store (seeds, PIN hashes): root's services and the web door's
// user, which judge passcodes. Never a person or a general web server.
inline constexpr char kTokenGroup[] = "tavrik";
// The web door's site secrets (the metabase and the cookie API's shared
// block): webgated and nginx's workers when the webgate module runs there.
inline constexpr char kWebGroup[] = "tavrik-web";
// The run directory (sockets, instance locks, named objects): the users who
// run promptsvc95, and the web door.
inline constexpr char kPromptGroup[] = "tavrik-prompt";

}  // namespace qv::paths
