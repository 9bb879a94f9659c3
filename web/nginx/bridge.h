/* The C face of the request filter for the nginx adapter: plain structures
 * in, a verdict out. Nothing here knows nginx, and the adapter knows nothing
 * of the filter. */
#ifndef WEBGATE_NGINX_BRIDGE_H
#define WEBGATE_NGINX_BRIDGE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  const char* data;
  size_t len;
} webgate_text;

typedef struct {
  webgate_text name, value;
} webgate_header;

typedef struct {
  int instance; /* the site whose settings apply, 1..255 */
  int secure;   /* arrived over TLS */
  /* url: the raw target with its query, as the client sent it (empty after
   * an internal redirect). uri: the path nginx serves (its decoded,
   * normalised $uri, after any rewrite; empty: url's own path), args its
   * query (without the '?'). physical: the file that path names when the
   * location serves files (empty otherwise), its first root_length bytes
   * the root or alias. */
  webgate_text method, url, uri, args, physical;
  size_t root_length;
  const webgate_header* headers;
  size_t header_count;
  webgate_text remote_addr, local_addr, server_port, server_name; /* server_name: when no Host */
  const webgate_text* trusted_proxies; /* peers whose X-Forwarded-For names the client */
  size_t trusted_count;
  /* The connection's filter context (null at its first request), kept
   * between the requests of one connection as webgated keeps it; freed
   * with webgate_context_free when the connection closes. Null: none kept. */
  void** context;
} webgate_request;

enum webgate_action {
  WEBGATE_PASS = 0,      /* serve it; user set when a cookie was accepted */
  WEBGATE_EXTENSION = 1, /* internal redirect to `target` (query included) */
  WEBGATE_ANSWER = 2,    /* the filter answered: status, headers, body */
  WEBGATE_REFUSE = 3,    /* an ambiguous target: answer 400, judge nothing */
};

typedef struct {
  int action;
  int status;
  int to_get; /* a POST turned to GET on its way to the extension */
  const char* user;  /* NUL-terminated, or null */
  const char* shell; /* NUL-terminated, or null */
  webgate_text target;
  const webgate_header* headers; /* added to whatever answer follows */
  size_t header_count;
  webgate_text body;
  void* owner; /* freed by webgate_verdict_free */
} webgate_verdict;

/* Once per worker: the judging start, for the sites its locations judge
 * (the agent's time base is fetched for them: a thread asks webgated until
 * it answers, then once a minute; the start waits at most half a second for
 * the first answer). 0 on success,
 * else -1 with `error`. */
int webgate_start(const int* sites, size_t site_count, char* error, size_t error_size);
void webgate_stop(void);
/* Judges one request. -1 when it cannot be judged (the caller answers 500).
 * The verdict's texts stay valid until the next call or
 * webgate_verdict_free (one worker thread judges at a time). */
int webgate_judge(const webgate_request* request, webgate_verdict* verdict);
void webgate_verdict_free(webgate_verdict* verdict);
void webgate_context_free(void* context);

#ifdef __cplusplus
}
#endif

#endif
