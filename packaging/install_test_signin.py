#!/usr/bin/python3
"""Signs in as a person would, inside the install test's container.

  install_test_signin.py ssh USER PASSWORD PIN
      ssh USER@localhost with keyboard-interactive: the account's password,
      then the passcode; a token in new-PIN mode gets its tokencode alone,
      then the new PIN twice, then PIN + the next tokencode. Exit 0 once a
      command runs in the shell.
  install_test_signin.py ssh-refused USER PASSWORD
      The same with wrong passcodes: exit 0 when sshd refuses the logon.
  install_test_signin.py pam SERVICE USER PASSWORD PIN
      pamtester SERVICE USER authenticate, answering the same way; prints
      how many times the passcode was asked ("passcode prompts: N").

Tokencodes come from `keladmin code` (root). Every wait ends.
"""
import re
import subprocess
import sys
import time

import pexpect

KELADMIN = "/opt/tavrik/bin/keladmin"
STEP = 30


def code(user, at):
    out = subprocess.run([KELADMIN, "code", user, "--time", str(int(at))], capture_output=True, text=True,
                         timeout=20, check=True).stdout
    return out.strip().split()[-1]


class Dialog:
    """Answers the prompts of one sign-in; remembers which time steps were used."""

    def __init__(self, user, password, pin):
        self.user, self.password, self.pin = user, password, pin
        self.used_steps = set()
        self.new_pin_done = False
        self.passcode_prompts = 0

    def next_code(self):
        # A tokencode is accepted once: wait for the next step after one used.
        while int(time.time()) // STEP in self.used_steps:
            time.sleep(0.5)
        step = int(time.time()) // STEP
        self.used_steps.add(step)
        return code(self.user, time.time())

    def answer(self, child, prompt):
        if re.search(r"default (\w+)\) ?$", prompt):
            child.sendline("")
        elif re.search(r"Choice", prompt):
            # A new PIN: "I Will Create PIN" (the second choice).
            child.sendline("2")
        elif re.search(r"PASSCODE", prompt, re.I):
            self.passcode_prompts += 1
            tokencode = self.next_code()
            child.sendline(tokencode if not self.new_pin_done else self.pin + tokencode)
        elif re.search(r"next (token)?code", prompt, re.I):
            child.sendline(self.next_code())
        elif re.search(r"PIN|Confirm", prompt):
            self.new_pin_done = True
            child.sendline(self.pin)
        elif re.search(r"assword", prompt):
            child.sendline(self.password)
        else:
            raise RuntimeError("unexpected prompt: %r" % prompt)


# A question waits at the end of the output: "...: " or "(..., default ok) ".
PROMPT = r"([^\r\n]*(?:assword|PASSCODE|PIN|[Cc]ode|Choice|Confirm)[^\r\n]*: ?|[^\r\n]*default \w+\) ?)\Z"


def ssh(user, password, pin):
    dialog = Dialog(user, password, pin)
    child = pexpect.spawn("ssh", ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "PubkeyAuthentication=no", "-o", "ConnectTimeout=20",
                                  "%s@localhost" % user, "echo", "SIGNED-IN-$((40+2))"],
                          encoding="utf-8", timeout=90)
    child.logfile_read = sys.stdout
    deadline = time.time() + 240
    while time.time() < deadline:
        i = child.expect([r"SIGNED-IN-42", r"Permission denied", pexpect.EOF, PROMPT])
        if i == 0:
            child.expect(pexpect.EOF)
            return 0
        if i in (1, 2):
            return 1
        dialog.answer(child, child.match.group(1))
    return 1


def ssh_refused(user, password):
    child = pexpect.spawn("ssh", ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "PubkeyAuthentication=no", "-o", "ConnectTimeout=20",
                                  "%s@localhost" % user, "echo", "SIGNED-IN-$((40+2))"],
                          encoding="utf-8", timeout=90)
    child.logfile_read = sys.stdout
    for _ in range(20):
        i = child.expect([r"SIGNED-IN-42", r"Permission denied", pexpect.EOF, PROMPT])
        if i == 0:
            return 1
        if i in (1, 2):
            return 0 if i == 1 else 1
        prompt = child.match.group(1)
        if re.search(r"default (\w+)\) ?$", prompt):
            child.sendline("")
        else:
            child.sendline(password if re.search(r"assword", prompt) else "4711000000")
    return 1


def pam(service, user, password, pin):
    dialog = Dialog(user, password, pin)
    dialog.new_pin_done = True
    child = pexpect.spawn("pamtester", [service, user, "authenticate"], encoding="utf-8", timeout=90)
    child.logfile_read = sys.stdout
    deadline = time.time() + 180
    status = 1
    while time.time() < deadline:
        i = child.expect([r"successfully authenticated", r"pamtester: (?!successfully)[^\r\n]*", pexpect.EOF, PROMPT])
        if i == 0:
            status = 0
            break
        if i in (1, 2):
            break
        dialog.answer(child, child.match.group(1))
    print("\npasscode prompts: %d" % dialog.passcode_prompts)
    return status


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "ssh":
        sys.exit(ssh(*sys.argv[2:]))
    if len(sys.argv) == 4 and sys.argv[1] == "ssh-refused":
        sys.exit(ssh_refused(*sys.argv[2:]))
    if len(sys.argv) == 6 and sys.argv[1] == "pam":
        sys.exit(pam(*sys.argv[2:]))
    sys.exit(__doc__)
