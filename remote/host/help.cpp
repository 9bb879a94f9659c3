/*
 * Holds the manual page printed for --help as one raw string literal in the dialhost namespace. It
 * covers the synopsis, what happens on a line before and after the dialog, the program's
 * environment, line modes, options with their defaults, the settings the dialog reads, signals,
 * exit codes and files. Nothing here is computed; other code prints the text. When an option,
 * default or limit changes in Config or ApplySetting, this text must be changed to match by hand.
 */
#include "remote/host/help.h"

namespace dialhost {

const char kHelp[] = R"(NAME
    dialhost - token-passcode security dialog for dial-in and terminal lines

SYNOPSIS
    dialhost [--config FILE] [--listen "ADDRESS:PORT [telnet|raw]"]...
             [--telnet yes|no] [--pty LINK]... [--serial DEVICE]...
             [--speed BAUD] --program "PATH [ARG]..." [--term TERM]
             [--lang LANG] [--dialog-time SECONDS] [--max-dialogs N]
             [--library LIBRARY]
    dialhost --help

DESCRIPTION
    dialhost serves terminal lines: TCP connections (raw or telnet, per
    listener), ptys and serial lines. On each line it runs the security
    dialog of libdialgate.so: the caller types a user name, a domain (unless
    switched off) and, when the challenge policy says so, a passcode, with
    the new-PIN and next-tokencode steps (failed passcodes are counted per
    user and, on a TCP line, the caller's IPv4 address). When the dialog
    fails the line is hung up. When it succeeds the configured program is started on a
    terminal: a TCP or pty line is relayed through a new pseudo-terminal
    (by a "dialhost --relay" process of its own, so the session outlives a
    restart of dialhost) whose controlling terminal the program gets, with
    the window size a telnet client reports (NAWS, followed as it changes);
    a serial line is the program's terminal itself. Output of the dialog
    not yet sent goes first; keys typed after the last answer reach the
    program (on a serial line they are dropped). When the program ends the
    relay sends its last output and hangs up; when the caller hangs up the
    session gets SIGHUP (SIGKILL 5 seconds later).

    The program gets a clean environment: PATH
    (/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin), TERM
    (--term), LANG (--lang), DIALHOST_USER and DIALHOST_DOMAIN (as typed)
    and DIALHOST_LINE (tcp:ADDRESS:PORT of the caller, the pty or the
    device); every signal at its default disposition, none blocked; no
    descriptor but its terminal on 0, 1 and 2.

    A user who is not to be challenged sees "PASSCODE Not Required" and is
    handed on WITHOUT having proved anything: the program must authenticate
    the caller itself. Hand lines to login(1), to pppd with its own
    authentication, or to a forward into a service that asks for a
    password; never straight to a shell as DIALHOST_USER.

    TCP lines are one connection each; at most --max-dialogs connections are
    in dialogue at once, further ones are refused. A caller's hang-up ends
    its own line only. Output to a line is queued (at most 16384 bytes): a
    line whose queue would overflow, or whose queued output has not moved
    for 10 seconds (a caller that does not read), is dropped, so no caller
    holds up another line.

    Raw TCP expects a terminal that sends CR for Return (a lone LF, CR LF
    and CR NUL are taken as Return too) and receives the dialog's CR line
    ends as they are. In telnet mode dialhost offers WILL ECHO and WILL
    SGA, drops the client's commands and subnegotiations, doubles 0xFF and
    sends CR as CR NUL; it asks for the window size (DO NAWS). In a session the relay goes on
    speaking telnet: keys without commands, a line end as CR, 0xFF doubled.

    A pty line is a new pseudo-terminal in raw mode whose slave is reached
    through the symbolic link LINK (for example screen LINK); a new pty
    replaces it after each dialog and after the program has ended. A serial
    line is opened in raw mode at --speed, with HUPCL so that a hang-up
    drops DTR; it is reopened after each dialog and program.

OPTIONS
    --config FILE
        Read settings from FILE first: one "key = value" per line, the keys
        being the long options without "--"; "#" starts a comment. Without
        --config, $TAVRIK_ROOT/etc/tavrik/dialhost.conf is read when it
        exists.
    --listen "ADDRESS:PORT [telnet|raw]"
        Serve TCP connections (repeatable). An empty address is 127.0.0.1.
        "telnet" or "raw" sets the listener's lines; without it --telnet
        decides. One instance serves raw and telnet listeners together.
    --telnet yes|no
        Lines of listeners without "telnet" or "raw" speak telnet (default
        no).
    --pty LINK
        Serve a pty line reached through LINK (repeatable).
    --serial DEVICE
        Serve a serial line (repeatable).
    --speed BAUD
        Serial speed: 1200 to 115200 (default 9600).
    --program "PATH [ARG]..."
        The program a line is handed to (absolute path; words split at
        blanks, double quotes group, backslash escapes). Required.
    --term TERM
        TERM of the program (default vt100).
    --lang LANG
        LANG of the program (default C.UTF-8).
    --dialog-time SECONDS
        A dialog that has not ended after SECONDS is ended as failed
        (default 300, or SecurityHostTime of the security host
        registration; 0 for no limit).
    --max-dialogs N
        TCP connections in dialogue at once (default 64).
    --library LIBRARY
        The security dialog library (default libdialgate.so, or the
        library DllPath of SOFTWARE\Microsoft\RAS\SecurityHost names, as
        "authpanel remote on" registers it).
    --help
        This text.

SETTINGS
    The dialog reads HKEY_LOCAL_MACHINE "SOFTWARE\Tavrik\DIALGATE" (regtool):
    InitTimeOut (seconds of silence at the user-name prompt before it is
    sent again, 10, at most 600), RegTimeOut (other prompts, 180, at most
    600), DomainPromptDisabled and DefaultDomain, SendDomainName,
    BannerEnabled and BannerText (the greeting, at most 1000 characters),
    NoUsernameInEventLog, ValidateUsernames, Enabled (challenge type: 0 off,
    1 group, 2 all, 3 all but group; challenge all when absent) and
    ChallengeGroup. The time-outs are read at start.

SIGNALS
    SIGTERM and SIGINT stop dialhost: lines in dialogue are hung up;
    sessions (relays and the programs on them) keep running. SIGPIPE is
    ignored: a caller that hangs up fails its line, not dialhost.

EXIT STATUS
    0 after a stop, 1 when a line or the dialog library cannot be set up,
    2 for a usage error.

FILES
    $TAVRIK_ROOT/etc/tavrik/dialhost.conf, the settings under
    $TAVRIK_ROOT/etc/tavrik/registry, events in
    $TAVRIK_ROOT/var/log/tavrik/events.jsonl (category 3).
)";

}  // namespace dialhost
