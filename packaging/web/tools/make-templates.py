#!/usr/bin/env python3
"""Writes the web agent's default pages, messages and images.

The pages are printf-style templates filled by the agent: %s and %d take the
values of the page's kind in order (see the template table of the agent),
%% is a percent sign. Values are HTML-escaped by the agent. Run from this
directory after editing; the output is checked in.
"""
import os
import struct

STYLE = """<style>
:root{color-scheme:light dark;--fg:#1b1f24;--bg:#f4f6f8;--card:#fff;--accent:#0b5cad;--on-accent:#fff;--err:#a4001d;--ok:#146c2e}
@media (prefers-color-scheme:dark){:root{--fg:#e8eaed;--bg:#15181c;--card:#22262b;--accent:#7ab7ff;--on-accent:#0b1a2e;--err:#ff8a9b;--ok:#7ee2a0}}
*{box-sizing:border-box}
body{margin:0;font:16px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--fg);background:var(--bg)}
main{max-width:26rem;margin:8vh auto;padding:1.5rem;background:var(--card);border-radius:.75rem;box-shadow:0 1px 4px rgba(0,0,0,.15)}
h1{font-size:1.4rem;margin:0 0 1rem}
label{display:block;margin:.75rem 0 .25rem;font-weight:600}
input[type=text],input[type=password]{width:100%%;padding:.6rem;font-size:1.05rem;border:1px solid #8a939c;border-radius:.4rem;background:transparent;color:inherit}
input:focus-visible,button:focus-visible,a:focus-visible{outline:3px solid var(--accent);outline-offset:2px}
button{margin-top:1.25rem;width:100%%;padding:.7rem;font-size:1.05rem;border:0;border-radius:.4rem;background:var(--accent);color:var(--on-accent);cursor:pointer}
.msg{padding:.6rem .8rem;border-left:4px solid var(--err);color:var(--err);background:rgba(164,0,29,.06)}
.msg.note{border-left-color:var(--accent);color:inherit;background:rgba(11,92,173,.06)}
.msg.done{border-left-color:var(--ok);color:var(--ok);background:rgba(20,108,46,.08)}
.msg:empty{display:none}
.hint{font-size:.9rem;opacity:.8}
.pin{font:700 1.6rem/1.2 ui-monospace,monospace;letter-spacing:.15em}
fieldset{border:0;padding:0;margin:1rem 0 0}
legend{font-weight:600;padding:0}
fieldset label{font-weight:400;margin:.4rem 0}
a{color:var(--accent)}
</style>"""

LANG = {
    "en": {
        "title": "Vexa Web Access",
        "signin": "Sign in",
        "user": "User name",
        "passcode": "Passcode",
        "passcode_hint": "Your PIN followed by the code shown on your token.",
        "continue": "Continue",
        "next_title": "Next tokencode",
        "next_label": "Next tokencode",
        "next_hint": "Wait for the code on your token to change, then enter the new code.",
        "newpin_title": "New PIN",
        "newpin_label": "New PIN",
        "verify_label": "New PIN again",
        "newpin_hint": "Choose a new PIN for your token.",
        "sys_only": "Your token needs a new PIN. A PIN will be made for you and shown on the next page.",
        "sys_accept": "Make my new PIN",
        "choice": "How do you want your new PIN?",
        "choice_sys": "Make one for me",
        "choice_own": "I will choose my own PIN",
        "showsys_title": "Your new PIN",
        "showsys": "Your new PIN is",
        "showsys_hint": "Learn it now: it is not shown again. You will go back to the page you asked for in ten seconds; sign in there with the new PIN.",
        "back": "Go back now",
        "error_title": "Sign-in problem",
        "flterror": "The web server's access protection could not check this request. Please try again later.",
        "grpdeny_title": "Access denied",
        "grpdeny": "The account <strong>%s</strong> may not open this page.",
        "grpdeny_link": "Sign in as another user",
        "multidom_title": "Signing you in",
        "multidom": "You are signed in. Passing your sign-in to the other sites of this domain&hellip;",
        "redirect_title": "Signed in",
        "redirect": "Continue to the page you asked for",
        "sslredir_title": "Secure connection needed",
        "sslredir": "This page is only served over a secure connection.",
        "sslredir_link": "Open the secure page",
        "forbidden_title": "Forbidden",
        "forbidden": "You may not open this page.",
        "notfound_title": "Not found",
        "notfound": "The page you asked for does not exist.",
        "ro_hint": "Sign in again with your passcode.",
    },
    "fr": {
        "title": "Vexa Web Access",
        "signin": "Connexion",
        "user": "Nom d'utilisateur",
        "passcode": "Code d'accès",
        "passcode_hint": "Votre code PIN suivi du code affiché sur votre jeton.",
        "continue": "Continuer",
        "next_title": "Code suivant",
        "next_label": "Code suivant du jeton",
        "next_hint": "Attendez que le code de votre jeton change, puis saisissez le nouveau code.",
        "newpin_title": "Nouveau code PIN",
        "newpin_label": "Nouveau code PIN",
        "verify_label": "Confirmez le code PIN",
        "newpin_hint": "Choisissez un nouveau code PIN pour votre jeton.",
        "sys_only": "Votre jeton a besoin d'un nouveau code PIN. Un code va être créé pour vous et affiché à la page suivante.",
        "sys_accept": "Créer mon code PIN",
        "choice": "Comment voulez-vous obtenir votre code PIN ?",
        "choice_sys": "Créez-le pour moi",
        "choice_own": "Je choisis mon code PIN",
        "showsys_title": "Votre nouveau code PIN",
        "showsys": "Votre nouveau code PIN est",
        "showsys_hint": "Mémorisez-le : il ne sera plus affiché. Vous reviendrez à la page demandée dans dix secondes ; connectez-vous avec ce code.",
        "back": "Revenir maintenant",
        "error_title": "Problème de connexion",
        "flterror": "La protection du serveur web n'a pas pu vérifier cette demande. Réessayez plus tard.",
        "grpdeny_title": "Accès refusé",
        "grpdeny": "Le compte <strong>%s</strong> ne peut pas ouvrir cette page.",
        "grpdeny_link": "Se connecter avec un autre compte",
        "multidom_title": "Connexion en cours",
        "multidom": "Vous êtes connecté. Transmission de votre connexion aux autres sites du domaine&hellip;",
        "redirect_title": "Connecté",
        "redirect": "Continuer vers la page demandée",
        "sslredir_title": "Connexion sécurisée requise",
        "sslredir": "Cette page n'est servie que sur une connexion sécurisée.",
        "sslredir_link": "Ouvrir la page sécurisée",
        "forbidden_title": "Interdit",
        "forbidden": "Vous ne pouvez pas ouvrir cette page.",
        "notfound_title": "Page introuvable",
        "notfound": "La page demandée n'existe pas.",
        "ro_hint": "Reconnectez-vous avec votre code d'accès.",
    },
}

MESSAGES = {
    "en": {
        1: "Access denied: the user name or passcode is wrong.",
        2: "The passcode could not be checked (error %d). Please try again.",
        3: "Enter your user name and passcode.",
        4: "Your new-PIN session has ended. Sign in again.",
        5: "The new PIN does not have the right length.",
        6: "The two PINs you typed are not the same.",
        7: "Your new PIN is set. Wait for the code on your token to change, then sign in with the new PIN and the new code.",
        8: "The new PIN could not be set (error %d). Please try again.",
        9: "The new PIN was refused. Sign in again.",
        10: "The new PIN has a character that is not allowed.",
        11: " Your PIN must be exactly %d letters or digits.",
        12: " Your PIN must be %d to %d letters or digits.",
        13: " Your PIN must be exactly %d digits.",
        14: " Your PIN must be %d to %d digits.",
        15: "The next tokencode was refused. Sign in again.",
        16: "The next tokencode could not be checked (error %d). Please try again.",
        17: "The user name is too long: at most 32 characters.",
        18: "Your sign-in session has ended. Sign in again.",
        19: "The authentication service is not available. Please try again later.",
        20: "You are signed in to the computer as %s but to the web as %s.",
        21: "<p>%s <img src=\"%s\" width=\"16\" height=\"16\" alt=\"\"></p>",
        22: "You are signed out.",
    },
    "fr": {
        1: "Accès refusé : le nom d'utilisateur ou le code d'accès est incorrect.",
        2: "Le code d'accès n'a pas pu être vérifié (erreur %d). Réessayez.",
        3: "Saisissez votre nom d'utilisateur et votre code d'accès.",
        4: "Votre session de changement de code PIN a pris fin. Reconnectez-vous.",
        5: "Le nouveau code PIN n'a pas la bonne longueur.",
        6: "Les deux codes PIN saisis sont différents.",
        7: "Votre nouveau code PIN est enregistré. Attendez que le code de votre jeton change, puis connectez-vous avec ce code PIN et le nouveau code.",
        8: "Le nouveau code PIN n'a pas pu être enregistré (erreur %d). Réessayez.",
        9: "Le nouveau code PIN a été refusé. Reconnectez-vous.",
        10: "Le nouveau code PIN contient un caractère interdit.",
        11: " Le code PIN doit compter exactement %d lettres ou chiffres.",
        12: " Le code PIN doit compter de %d à %d lettres ou chiffres.",
        13: " Le code PIN doit compter exactement %d chiffres.",
        14: " Le code PIN doit compter de %d à %d chiffres.",
        15: "Le code suivant a été refusé. Reconnectez-vous.",
        16: "Le code suivant n'a pas pu être vérifié (erreur %d). Réessayez.",
        17: "Le nom d'utilisateur est trop long : 32 caractères au plus.",
        18: "Votre session de connexion a pris fin. Reconnectez-vous.",
        19: "Le service d'authentification n'est pas disponible. Réessayez plus tard.",
        20: "Vous êtes connecté à l'ordinateur en tant que %s mais au web en tant que %s.",
        21: "<p>%s <img src=\"%s\" width=\"16\" height=\"16\" alt=\"\"></p>",
        22: "Vous êtes déconnecté.",
    },
}


def page(lang, t, title, body, head_extra=""):
    return (f'<!DOCTYPE html>\n<html lang="{lang}">\n<head>\n<meta charset="utf-8">\n'
            f'<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            f'<meta name="robots" content="noindex">\n{head_extra}'
            f'<title>{title} - {t["title"]}</title>\n{STYLE}\n</head>\n<body>\n<main>\n{body}</main>\n</body>\n</html>\n')


def prompt_values_tail():
    # Values 5-11 of the prompt pages that a page does not show.
    return ""


def templates(lang):
    t = LANG[lang]
    user = (f'<label for="username">{t["user"]}</label>\n'
            f'<input type="text" id="username" name="username" value="%s" autocomplete="username" '
            f'autocapitalize="none" spellcheck="false" required autofocus>\n')
    out = {}
    out["passcode.htm"] = page(lang, t, t["signin"],
        f'<h1>{t["signin"]}</h1>\n<p class="msg %12$s" role="alert">%s</p>\n'
        f'<form method="post" action="%s" autocomplete="off">\n{user}'
        f'<label for="passcode">{t["passcode"]}</label>\n'
        f'<input type="password" id="passcode" name="passcode" autocomplete="one-time-code" required '
        f'aria-describedby="passcode-hint">\n<p class="hint" id="passcode-hint">{t["passcode_hint"]}</p>\n'
        f'<input type="hidden" name="referrer" value="%s">\n<button type="submit">{t["signin"]}</button>\n</form>\n')
    out["passcdro.htm"] = page(lang, t, t["signin"],
        f'<h1>{t["signin"]}</h1>\n<p class="msg %12$s" role="alert">%s</p>\n<p class="hint">{t["ro_hint"]}</p>\n'
        f'<form method="post" action="%s" autocomplete="off">\n'
        f'<label for="username">{t["user"]}</label>\n'
        f'<input type="text" id="username" name="username" value="%s" readonly>\n'
        f'<label for="passcode">{t["passcode"]}</label>\n'
        f'<input type="password" id="passcode" name="passcode" autocomplete="one-time-code" required autofocus>\n'
        f'<input type="hidden" name="referrer" value="%s">\n<button type="submit">{t["signin"]}</button>\n</form>\n')
    out["nextprn.htm"] = page(lang, t, t["next_title"],
        f'<h1>{t["next_title"]}</h1>\n<p class="msg %12$s" role="alert">%s</p>\n'
        f'<form method="post" action="%s" autocomplete="off">\n'
        f'<input type="hidden" name="username" value="%s">\n'
        f'<p class="hint" id="next-hint">{t["next_hint"]}</p>\n'
        f'<label for="nextprn">{t["next_label"]}</label>\n'
        f'<input type="password" id="nextprn" name="nextprn" inputmode="numeric" autocomplete="one-time-code" '
        f'required autofocus aria-describedby="next-hint">\n'
        f'<input type="hidden" name="referrer" value="%s">\n<button type="submit">{t["continue"]}</button>\n</form>\n')
    pin_fields = (f'<label for="newpin">{t["newpin_label"]}</label>\n'
                  f'<input type="password" id="newpin" name="newpin" maxlength="%d" autocomplete="new-password">\n'
                  f'<label for="verify">{t["verify_label"]}</label>\n'
                  f'<input type="password" id="verify" name="nextprn" maxlength="%d" autocomplete="new-password">\n')
    # The user types a PIN.
    out["newpin.htm"] = page(lang, t, t["newpin_title"],
        f'<h1>{t["newpin_title"]}</h1>\n<p class="msg %12$s" role="alert">%s</p>\n'
        f'<form method="post" action="%s" autocomplete="off">\n'
        f'<input type="hidden" name="username" value="%s">\n<input type="hidden" name="referrer" value="%s">\n'
        f'<p class="hint">{t["newpin_hint"]}</p>\n{pin_fields}'
        f'<input type="hidden" name="pintype" value="2">\n<button type="submit">{t["continue"]}</button>\n</form>\n')
    # The PIN is made by the server.
    out["newpin1.htm"] = page(lang, t, t["newpin_title"],
        f'<h1>{t["newpin_title"]}</h1>\n<p class="msg %12$s" role="alert">%s</p>\n'
        f'<form method="post" action="%s" autocomplete="off">\n'
        f'<input type="hidden" name="username" value="%s">\n<input type="hidden" name="referrer" value="%s">\n'
        f'<p>{t["sys_only"]}</p>\n<input type="hidden" name="pintype" value="1">\n'
        f'<button type="submit">{t["sys_accept"]}</button>\n</form>\n')
    # The user may type a PIN or take one made by the server.
    out["newpin2.htm"] = page(lang, t, t["newpin_title"],
        f'<h1>{t["newpin_title"]}</h1>\n<p class="msg %12$s" role="alert">%s</p>\n'
        f'<form method="post" action="%s" autocomplete="off">\n'
        f'<input type="hidden" name="username" value="%s">\n<input type="hidden" name="referrer" value="%s">\n'
        f'<fieldset>\n<legend>{t["choice"]}</legend>\n'
        f'<label><input type="radio" name="pintype" value="1"> {t["choice_sys"]}</label>\n'
        f'<label><input type="radio" name="pintype" value="2" checked> {t["choice_own"]}</label>\n</fieldset>\n'
        f'{pin_fields}<button type="submit">{t["continue"]}</button>\n</form>\n')
    out["showsys.htm"] = page(lang, t, t["showsys_title"],
        f'<h1>{t["showsys_title"]}</h1>\n<p>{t["showsys"]}</p>\n<p class="pin" aria-live="polite">%s</p>\n'
        f'<p class="hint">{t["showsys_hint"]}</p>\n<p><a href="%s">{t["back"]}</a></p>\n')
    out["error.htm"] = page(lang, t, t["error_title"],
        f'<h1>{t["error_title"]}</h1>\n<p class="msg" role="alert">%s</p>\n')
    out["flterror.htm"] = page(lang, t, t["error_title"],
        f'<h1>{t["error_title"]}</h1>\n<p class="msg" role="alert">{t["flterror"]}</p>\n')
    out["grpdeny.htm"] = page(lang, t, t["grpdeny_title"],
        f'<h1>{t["grpdeny_title"]}</h1>\n<p>{t["grpdeny"]}</p>\n<p><a href="%s">{t["grpdeny_link"]}</a></p>\n')
    # The agent adds one line per host and closes the page.
    multidom = page(lang, t, t["multidom_title"],
        f'<h1>{t["multidom_title"]}</h1>\n<p>{t["multidom"]}</p>\n<p><a href="%s">{t["redirect"]}</a></p>\n')
    out["multidom.htm"] = multidom[:multidom.index("</main>")] + "</main>\n"
    out["redirect.htm"] = page(lang, t, t["redirect_title"],
        f'<h1>{t["redirect_title"]}</h1>\n<p><a href="%s">{t["redirect"]}</a></p>\n')
    out["sslredir.htm"] = page(lang, t, t["sslredir_title"],
        f'<h1>{t["sslredir_title"]}</h1>\n<p>{t["sslredir"]}</p>\n<p><a href="%s">{t["sslredir_link"]}</a></p>\n')
    out["forbidden.htm"] = page(lang, t, t["forbidden_title"],
        f'<h1>{t["forbidden_title"]}</h1>\n<p>{t["forbidden"]}</p>\n')
    out["notfound.htm"] = page(lang, t, t["notfound_title"],
        f'<h1>{t["notfound_title"]}</h1>\n<p>{t["notfound"]}</p>\n')
    return out


def strings(lang):
    lines = ["; Messages of the web sign-in pages, by number. Texts may hold %s and %d",
             "; for the values listed with each number; an empty value falls back to",
             "; the language-neutral file.", "[Messages]"]
    for n, text in sorted(MESSAGES[lang].items()):
        lines.append(f"{n}={text}")
    return "\r\n".join(lines) + "\r\n"


def jpeg(level):
    """A 16x16 grey baseline JPEG of one level (DC-only blocks)."""
    dc = 8 * (level - 128)
    cat = abs(dc).bit_length()
    bits = dc if dc >= 0 else dc + (1 << cat) - 1
    out = bytearray(b"\xff\xd8")
    out += b"\xff\xdb" + struct.pack(">H", 67) + b"\x00" + b"\x01" * 64
    out += b"\xff\xc0" + struct.pack(">HBHHB", 11, 8, 16, 16, 1) + b"\x01\x11\x00"
    # DC table: codes 0 (category `cat`) and 1 (category 0); AC table: 0 (end of block).
    out += b"\xff\xc4" + struct.pack(">H", 2 + 1 + 16 + 2) + b"\x00" + bytes([2] + [0] * 15) + bytes([cat, 0])
    out += b"\xff\xc4" + struct.pack(">H", 2 + 1 + 16 + 1) + b"\x10" + bytes([1] + [0] * 15) + b"\x00"
    out += b"\xff\xda" + struct.pack(">HB", 8, 1) + b"\x01\x00\x00\x3f\x00"
    stream = "0" + format(bits, f"0{cat}b") + "0" + "10" * 3
    stream += "1" * (-len(stream) % 8)
    for i in range(0, len(stream), 8):
        b = int(stream[i:i + 8], 2)
        out.append(b)
        if b == 0xFF:
            out.append(0)
    out += b"\xff\xd9"
    return bytes(out)


def write(path, data):
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(path, mode, **({} if mode == "wb" else {"encoding": "utf-8", "newline": ""})) as f:
        f.write(data)


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for lang, sub in (("en", ""), ("fr", "nls/fr")):
        d = os.path.join(here, sub)
        os.makedirs(d, exist_ok=True)
        for name, text in templates(lang).items():
            write(os.path.join(d, name), text)
        write(os.path.join(d, "strings.txt"), strings(lang))
    write(os.path.join(here, "ok.jpg"), jpeg(230))
    write(os.path.join(here, "denied.jpg"), jpeg(60))


if __name__ == "__main__":
    main()
