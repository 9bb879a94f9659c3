// The administration page's look: the palette, card and buttons of the
// sign-in pages (packaging/web), in the light and the dark scheme.
#pragma once

namespace lantra::snapin {

inline constexpr char kAdminStyle[] =
    ":root{color-scheme:light dark;--fg:#1b1f24;--bg:#f4f6f8;--card:#fff;--accent:#0b5cad;--on-accent:#fff;"
    "--err:#a4001d;--ok:#146c2e}\n"
    "@media (prefers-color-scheme:dark){:root{--fg:#e8eaed;--bg:#15181c;--card:#22262b;--accent:#7ab7ff;"
    "--on-accent:#0b1a2e;--err:#ff8a9b;--ok:#7ee2a0}}\n"
    "*{box-sizing:border-box}\n"
    "body{margin:0;font:16px/1.5 system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;color:var(--fg);"
    "background:var(--bg)}\n"
    "main{max-width:40rem;margin:4vh auto;padding:1.5rem;background:var(--card);border-radius:.75rem;"
    "box-shadow:0 1px 4px rgba(0,0,0,.15)}\n"
    "h1{font-size:1.4rem;margin:0 0 1rem}\n"
    "h2{font-size:1.1rem;margin:1.5rem 0 .5rem;padding-top:1rem;border-top:1px solid rgba(138,147,156,.4)}\n"
    "label{display:block;margin:.35rem 0}\n"
    "input[type=text],input[type=number]{padding:.4rem .5rem;font-size:1rem;border:1px solid #8a939c;"
    "border-radius:.4rem;background:transparent;color:inherit}\n"
    "input[type=text]{width:100%}\n"
    "input[type=number]{width:6rem}\n"
    "input:focus-visible,button:focus-visible{outline:3px solid var(--accent);outline-offset:2px}\n"
    "label:has(input:disabled){opacity:.6}\n"
    "button{margin:1rem .5rem 0 0;padding:.6rem 1.4rem;font-size:1rem;border:0;border-radius:.4rem;"
    "background:var(--accent);color:var(--on-accent);cursor:pointer}\n"
    ".message{padding:.6rem .8rem;border-left:4px solid var(--ok);color:var(--ok);background:rgba(20,108,46,.08)}\n"
    ".question{padding:.6rem .8rem;border-left:4px solid var(--accent);background:rgba(11,92,173,.06)}\n";

}  // namespace lantra::snapin
