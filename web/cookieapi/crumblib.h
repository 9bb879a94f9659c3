/* The cookie API: who the user is and small fields of the application's own
 * ("tags") kept inside the web agent's authentication cookie.
 *
 * Every function fetches the settings of server instance `instance` (1..255)
 * from the web agent running on this machine, checks the cookie found in
 * `cookie` (the request's Cookie header) for the client `remote_addr` (the
 * address the agent saw) and `user_agent`, and answers. Texts returned are
 * the caller's, released with VexaFreeMemory. On failure the result is null
 * and VexaGetLastError() tells why; a get or delete that finds no field of
 * the name also returns null, with code 0.
 *
 * VexaGetLastError() is per thread, like errno: every call of this library
 * sets it, so read it right after the call it concerns. */
#ifndef CRUMBLIB_H
#define CRUMBLIB_H

#ifdef __cplusplus
extern "C" {
#endif

#define VEXA_OK 0
#define VEXA_NO_SETTINGS 100  /* the agent is not running or has no record for the instance */
#define VEXA_NO_COOKIE 101    /* no valid (or an expired) cookie */
#define VEXA_NO_TAGS 102      /* the cookie carries no tag area */
#define VEXA_NO_MEMORY 103    /* the new cookie could not be built */
#define VEXA_BAD_ARGUMENT 104 /* a text argument is null, or the tag name is empty */

/* `remote_user` (REMOTE_USER) may be null or empty. */
char* VexaGetUserName(int instance, const char* cookie, const char* remote_user, const char* remote_addr,
                      const char* user_agent);
char* VexaGetShellField(int instance, const char* cookie, const char* remote_user, const char* remote_addr,
                        const char* user_agent);
/* The value of tag `tag`; `encrypted` non-zero when it was stored encrypted. */
char* VexaGetTagField(int instance, const char* cookie, const char* remote_user, const char* remote_addr,
                      const char* user_agent, const char* tag, int encrypted);
/* Set and delete return the value of the Set-Cookie header that carries the
 * new cookie, for the cookie (local or domain) that was read. */
char* VexaSetTagField(int instance, const char* cookie, const char* remote_user, const char* remote_addr,
                      const char* user_agent, const char* tag, const char* data, int encrypted);
char* VexaDeleteTagField(int instance, const char* cookie, const char* remote_user, const char* remote_addr,
                         const char* user_agent, const char* tag);
/* Releases a text returned above (null is ignored); its bytes are wiped. */
void VexaFreeMemory(const char* text);

/* The code of this thread's last call (0 or 100..104). */
int VexaGetLastError(void);
/* The message of a code 100..104, or null. */
const char* VexaResultText(int code);

#ifdef __cplusplus
}
#endif

#endif
