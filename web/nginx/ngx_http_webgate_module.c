/* The nginx adapter of the web door: directives, the access-phase handler,
 * the header filter that adds the filter's headers, and the $webgate_user
 * and $webgate_shell variables. The judging is the request filter, reached
 * through bridge.h. */
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "bridge.h"

/* Per-location values of the four directives. create_loc_conf marks them unset so that merge can
   tell a value set in this block from one inherited from the enclosing block. */
typedef struct {
  ngx_flag_t enable;
  ngx_int_t site;
  ngx_str_t extension;
  ngx_array_t* trusted; /* of ngx_str_t */
  /* Built in merge from the strings of `trusted`, pointing at the same bytes without copying them,
     so they live as long as the configuration pool; null when no proxy is listed. */
  webgate_text* trusted_texts; /* the same, as the filter takes them */
} ngx_http_webgate_loc_conf_t;

/* Per-request state, made by the handler when it first judges a request and read by the header
   filter and the variables through r->main. */
typedef struct {
  ngx_str_t user, shell;
  /* The verdict's headers, copied so they outlive webgate_verdict_free at the end of the handler;
     emptied once they have been added to an answer. */
  ngx_array_t headers; /* of webgate_header, copied into the request pool */
  /* Saved while a request body is still being read, for ngx_http_webgate_body_read to redirect
     with. */
  ngx_str_t redirect_uri, redirect_args; /* the extension, once the body is read */
  /* Set before the filter is called; the handler declines any request whose context already
     carries it. */
  unsigned judged : 1;
  unsigned validated : 1; /* a protected request passed with its cookie */
} ngx_http_webgate_ctx_t;

/* Kept with a connection while it lives: the filter's context (its
 * validated window, as webgated keeps one per connection), for one site,
 * and the local address texts. */
typedef struct {
  /* Owned by the filter through req.context and freed by ngx_http_webgate_conn_cleanup, either
     when the connection's pool goes or when the connection changes site. */
  void* context;
  ngx_int_t site;
  ngx_str_t local, port;
  /* port_buf has room for the five digits of the largest port. */
  u_char local_buf[NGX_SOCKADDR_STRLEN], port_buf[8];
} ngx_http_webgate_conn_t;

static ngx_int_t ngx_http_webgate_init(ngx_conf_t* cf);
static ngx_int_t ngx_http_webgate_add_variables(ngx_conf_t* cf);
static void* ngx_http_webgate_create_loc_conf(ngx_conf_t* cf);
static char* ngx_http_webgate_merge_loc_conf(ngx_conf_t* cf, void* parent, void* child);
static ngx_int_t ngx_http_webgate_init_process(ngx_cycle_t* cycle);
static void ngx_http_webgate_exit_process(ngx_cycle_t* cycle);

/* Every directive is allowed at the main, server and location levels and stored in the location
   configuration, so inner blocks inherit it through merge. */
static ngx_command_t ngx_http_webgate_commands[] = {
    {ngx_string("webgate"), NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_FLAG,
     ngx_conf_set_flag_slot, NGX_HTTP_LOC_CONF_OFFSET, offsetof(ngx_http_webgate_loc_conf_t, enable), NULL},
    {ngx_string("webgate_site"), NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_num_slot, NGX_HTTP_LOC_CONF_OFFSET, offsetof(ngx_http_webgate_loc_conf_t, site), NULL},
    {ngx_string("webgate_extension"), NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_str_slot, NGX_HTTP_LOC_CONF_OFFSET, offsetof(ngx_http_webgate_loc_conf_t, extension), NULL},
    {ngx_string("webgate_trusted_proxy"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_1MORE, ngx_conf_set_str_array_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(ngx_http_webgate_loc_conf_t, trusted), NULL},
    ngx_null_command};

/* Preconfiguration registers the variables and postconfiguration installs the handler and header
   filter; only location configuration is created and merged. */
static ngx_http_module_t ngx_http_webgate_module_ctx = {
    ngx_http_webgate_add_variables, ngx_http_webgate_init, NULL, NULL, NULL, NULL,
    ngx_http_webgate_create_loc_conf, ngx_http_webgate_merge_loc_conf};

/* Each worker (or the single process) starts the bridge in init_process and stops it in
   exit_process. */
ngx_module_t ngx_http_webgate_module = {NGX_MODULE_V1,
                                        &ngx_http_webgate_module_ctx,
                                        ngx_http_webgate_commands,
                                        NGX_HTTP_MODULE,
                                        NULL,
                                        NULL,
                                        ngx_http_webgate_init_process,
                                        NULL,
                                        NULL,
                                        ngx_http_webgate_exit_process,
                                        NULL,
                                        NGX_MODULE_V1_PADDING};

static ngx_http_output_header_filter_pt ngx_http_next_header_filter;
/* Set by merge when any block has `webgate on`; otherwise init_process never calls webgate_start. */
static ngx_flag_t ngx_http_webgate_used;
/* Indexed by site number, which merge holds to 1..255, so index 0 stays unused. */
static u_char ngx_http_webgate_sites[256]; /* 1 for each site a location judges */
/* Set only after webgate_start succeeds in this process; while it is clear, the handler answers
   500 for every enabled location. */
static ngx_flag_t ngx_http_webgate_started;

static void* ngx_http_webgate_create_loc_conf(ngx_conf_t* cf) {
  ngx_http_webgate_loc_conf_t* conf = ngx_pcalloc(cf->pool, sizeof(ngx_http_webgate_loc_conf_t));
  if (conf == NULL) return NULL;
  conf->enable = NGX_CONF_UNSET;
  conf->site = NGX_CONF_UNSET;
  conf->trusted = NGX_CONF_UNSET_PTR;
  return conf;
}

static char* ngx_http_webgate_merge_loc_conf(ngx_conf_t* cf, void* parent, void* child) {
  ngx_http_webgate_loc_conf_t* prev = parent;
  ngx_http_webgate_loc_conf_t* conf = child;
  /* Defaults: off, site 1, no extension path, no trusted proxies. */
  ngx_conf_merge_value(conf->enable, prev->enable, 0);
  ngx_conf_merge_value(conf->site, prev->site, 1);
  ngx_conf_merge_str_value(conf->extension, prev->extension, "");
  ngx_conf_merge_ptr_value(conf->trusted, prev->trusted, NULL);
  /* The range matches the size of ngx_http_webgate_sites and the loop in init_process. */
  if (conf->site < 1 || conf->site > 255) {
    ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "webgate_site must be 1..255");
    return NGX_CONF_ERROR;
  }
  /* The value becomes the URI of an internal redirect, so only an absolute path is taken. */
  if (conf->extension.len && conf->extension.data[0] != '/') {
    ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "webgate_extension must be a path (\"/...\")");
    return NGX_CONF_ERROR;
  }
  /* Converted once at configuration time so the handler can pass the array straight to the filter
     on every request. */
  if (conf->trusted && conf->trusted->nelts) {
    ngx_str_t* t = conf->trusted->elts;
    ngx_uint_t i;
    conf->trusted_texts = ngx_palloc(cf->pool, conf->trusted->nelts * sizeof(webgate_text));
    if (conf->trusted_texts == NULL) return NGX_CONF_ERROR;
    for (i = 0; i < conf->trusted->nelts; i++) {
      conf->trusted_texts[i].data = (const char*)t[i].data;
      conf->trusted_texts[i].len = t[i].len;
    }
  }
  /* Merge runs for every server and location block, so each block with `webgate on` marks its own
     site for starting. */
  if (conf->enable) {
    ngx_http_webgate_used = 1;
    ngx_http_webgate_sites[conf->site] = 1;
  }
  return NGX_CONF_OK;
}

/* Runs after the fork in each process. The marked sites are collected in ascending order: sites 1
   and 3 marked give sites = {1, 3} and count = 2. */
static ngx_int_t ngx_http_webgate_init_process(ngx_cycle_t* cycle) {
  char error[256];
  int sites[256];
  size_t count = 0, i;
  if (!ngx_http_webgate_used) return NGX_OK;
  for (i = 1; i < 256; i++) {
    if (ngx_http_webgate_sites[i]) sites[count++] = (int)i;
  }
  if (webgate_start(sites, count, error, sizeof error) != 0) {
    /* Protected locations answer 500 until the settings can be read. */
    ngx_log_error(NGX_LOG_ALERT, cycle->log, 0, "%s", error);
    /* The failure is logged but not returned as an error, so the process keeps running with
       ngx_http_webgate_started still 0. */
    return NGX_OK;
  }
  ngx_http_webgate_started = 1;
  return NGX_OK;
}

static void ngx_http_webgate_exit_process(ngx_cycle_t* cycle) {
  (void)cycle;
  /* webgate_stop is called only after a successful webgate_start in this process. */
  if (ngx_http_webgate_started) webgate_stop();
  ngx_http_webgate_started = 0;
}

/* No copy is made: the text points into the nginx string and is valid only as long as that string. */
static webgate_text ngx_http_webgate_text(ngx_str_t* s) {
  webgate_text t;
  t.data = (const char*)s->data;
  t.len = s->len;
  return t;
}

/* Every request header, as the filter reads them by name. */
static ngx_int_t ngx_http_webgate_headers(ngx_http_request_t* r, webgate_header** out, size_t* count) {
  /* Two passes over the list parts, one to count the entries and one to fill them. The entries
     point into the request's own header storage, and zero headers still get a one-slot allocation
     so that NULL means only a failed allocation. */
  ngx_list_part_t* part = &r->headers_in.headers.part;
  ngx_table_elt_t* h;
  size_t n = 0, i;
  for (; part; part = part->next) n += part->nelts;
  *out = ngx_palloc(r->pool, (n ? n : 1) * sizeof(webgate_header));
  if (*out == NULL) return NGX_ERROR;
  *count = 0;
  for (part = &r->headers_in.headers.part; part; part = part->next) {
    h = part->elts;
    for (i = 0; i < part->nelts; i++) {
      (*out)[*count].name = ngx_http_webgate_text(&h[i].key);
      (*out)[*count].value = ngx_http_webgate_text(&h[i].value);
      (*count)++;
    }
  }
  return NGX_OK;
}

/* Each name and value is copied into the request pool with one spare byte; the pointers handed
   back by the filter are no longer used after webgate_verdict_free. */
static ngx_int_t ngx_http_webgate_keep_headers(ngx_http_request_t* r, ngx_http_webgate_ctx_t* ctx,
                                               const webgate_verdict* v) {
  size_t i;
  if (ngx_array_init(&ctx->headers, r->pool, v->header_count ? v->header_count : 1, sizeof(webgate_header)) !=
      NGX_OK) {
    return NGX_ERROR;
  }
  for (i = 0; i < v->header_count; i++) {
    webgate_header* h = ngx_array_push(&ctx->headers);
    u_char* name = ngx_pnalloc(r->pool, v->headers[i].name.len + 1);
    u_char* value = ngx_pnalloc(r->pool, v->headers[i].value.len + 1);
    if (h == NULL || name == NULL || value == NULL) return NGX_ERROR;
    ngx_memcpy(name, v->headers[i].name.data, v->headers[i].name.len);
    ngx_memcpy(value, v->headers[i].value.data, v->headers[i].value.len);
    h->name.data = (const char*)name;
    h->name.len = v->headers[i].name.len;
    h->value.data = (const char*)value;
    h->value.len = v->headers[i].value.len;
  }
  return NGX_OK;
}

/* Pushes each kept header into headers_out without copying it again; hash = 1 is what makes nginx
   send an entry. */
static ngx_int_t ngx_http_webgate_add_headers(ngx_http_request_t* r, ngx_array_t* headers) {
  webgate_header* h = headers->elts;
  ngx_uint_t i;
  for (i = 0; i < headers->nelts; i++) {
    ngx_table_elt_t* out;
    if (h[i].name.len == 0) continue; /* taken out of the list */
    out = ngx_list_push(&r->headers_out.headers);
    if (out == NULL) return NGX_ERROR;
    out->hash = 1;
    out->key.data = (u_char*)h[i].name.data;
    out->key.len = h[i].name.len;
    out->value.data = (u_char*)h[i].value.data;
    out->value.len = h[i].value.len;
  }
  return NGX_OK;
}

/* The filter answered: its status, headers and page. */
static ngx_int_t ngx_http_webgate_answer(ngx_http_request_t* r, ngx_http_webgate_ctx_t* ctx,
                                         const webgate_verdict* v) {
  ngx_int_t rc;
  ngx_buf_t* b;
  ngx_chain_t out;
  webgate_header* h;
  ngx_uint_t i;
  /* The body is discarded first so that bytes left unread are not taken as the connection's next
     request. */
  if (ngx_http_discard_request_body(r) != NGX_OK) return NGX_HTTP_INTERNAL_SERVER_ERROR;
  r->headers_out.status = v->status;
  r->headers_out.content_length_n = v->body.len;
  h = ctx->headers.elts;
  for (i = 0; i < ctx->headers.nelts; i++) {
    /* Content-Type goes into headers_out.content_type rather than the list, so nginx's own header
       filter writes exactly one; blanking the name makes add_headers skip the entry. */
    if (h[i].name.len == 12 && ngx_strncasecmp((u_char*)h[i].name.data, (u_char*)"Content-Type", 12) == 0) {
      r->headers_out.content_type.data = (u_char*)h[i].value.data;
      r->headers_out.content_type.len = h[i].value.len;
      r->headers_out.content_type_len = h[i].value.len;
      h[i].name.len = 0;
    }
  }
  if (ngx_http_webgate_add_headers(r, &ctx->headers) != NGX_OK) return NGX_HTTP_INTERNAL_SERVER_ERROR;
  /* send_header runs the header filter chain, which would otherwise add the same headers a second
     time. */
  ctx->headers.nelts = 0; /* already out: the header filter adds nothing more */
  rc = ngx_http_send_header(r);
  /* Ends here when sending the header failed or produced a special response, for a HEAD
     (header_only), or for an empty page; NGX_DONE tells the phase engine that the request is
     already finalized. */
  if (rc == NGX_ERROR || rc > NGX_OK || r->header_only || v->body.len == 0) {
    ngx_http_finalize_request(r, rc);
    return NGX_DONE;
  }
  b = ngx_create_temp_buf(r->pool, v->body.len);
  if (b == NULL) return NGX_HTTP_INTERNAL_SERVER_ERROR;
  b->last = ngx_cpymem(b->pos, v->body.data, v->body.len);
  b->last_buf = (r == r->main) ? 1 : 0;
  b->last_in_chain = 1;
  out.buf = b;
  out.next = NULL;
  ngx_http_finalize_request(r, ngx_http_output_filter(r, &out));
  return NGX_DONE;
}

/* The request goes on to the extension as a GET (a HEAD stays one: its
 * answer has no body) without a body: nothing of the body, its length or its
 * transfer coding may reach the extension. */
static void ngx_http_webgate_redirect(ngx_http_request_t* r, ngx_str_t* uri, ngx_str_t* args) {
  /* Any other method becomes GET; a HEAD is kept so its answer still has no body. */
  if (r->method != NGX_HTTP_GET && r->method != NGX_HTTP_HEAD) {
    r->method = NGX_HTTP_GET;
    ngx_str_set(&r->method_name, "GET");
  }
  /* Drops the read body and every sign of its framing, so that the extension neither receives the
     body nor waits for it. */
  if (r->request_body) r->request_body->bufs = NULL;
  r->headers_in.content_length = NULL;
  r->headers_in.content_length_n = -1;
  r->headers_in.transfer_encoding = NULL;
  r->headers_in.chunked = 0;
  (void)ngx_http_internal_redirect(r, uri, args);
  /* The redirected request goes on through the phases; finalizing with NGX_DONE ends this
     handler's part without an answer. */
  ngx_http_finalize_request(r, NGX_DONE);
}

/* The body was read to its end (and is dropped): now to the extension. */
static void ngx_http_webgate_body_read(ngx_http_request_t* r) {
  /* Called by ngx_http_read_client_request_body once the whole body is in; without the context the
     request ends with 500. */
  ngx_http_webgate_ctx_t* ctx = ngx_http_get_module_ctx(r, ngx_http_webgate_module);
  if (ctx == NULL) {
    ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
    return;
  }
  ngx_http_webgate_redirect(r, &ctx->redirect_uri, &ctx->redirect_args);
}

/* The request goes to the extension's location as a GET or HEAD. A body is
 * read to its end first: a body that is still arriving would otherwise
 * follow the redirect as the length the extension waits for, and one left
 * unread would be taken for the connection's next request. */
static ngx_int_t ngx_http_webgate_to_extension(ngx_http_request_t* r, ngx_http_webgate_loc_conf_t* conf,
                                               ngx_http_webgate_ctx_t* ctx, const webgate_verdict* v) {
  ngx_str_t uri, args;
  /* The target is split at its first '?': "/Lantra/webgate.dll?DomainAuth?data=x" gives the path
     "/Lantra/webgate.dll" and the args "DomainAuth?data=x". */
  const char* q = memchr(v->target.data, '?', v->target.len);
  size_t path_len = q ? (size_t)(q - v->target.data) : v->target.len;
  u_char* p;
  ngx_int_t rc;
  /* webgate_extension, when set, is where nginx proxies the agent's extension. */
  ngx_str_t path = {path_len, (u_char*)v->target.data};
  /* Only the path is replaced; the args always come from the verdict's target. */
  if (conf->extension.len) path = conf->extension;
  uri.len = path.len;
  uri.data = ngx_pnalloc(r->pool, uri.len + 1);
  if (uri.data == NULL) return NGX_HTTP_INTERNAL_SERVER_ERROR;
  p = ngx_cpymem(uri.data, path.data, path.len);
  *p = '\0';
  /* The args length leaves out the '?' itself. */
  args.len = q ? v->target.len - path_len - 1 : 0;
  args.data = ngx_pnalloc(r->pool, args.len + 1);
  if (args.data == NULL) return NGX_HTTP_INTERNAL_SERVER_ERROR;
  if (args.len) ngx_memcpy(args.data, q + 1, args.len);
  /* A body is read first only when one is announced, by a positive length or chunked coding;
     otherwise the redirect happens at once. */
  if (r->headers_in.content_length_n > 0 || r->headers_in.chunked) {
    ctx->redirect_uri = uri;
    ctx->redirect_args = args;
    rc = ngx_http_read_client_request_body(r, ngx_http_webgate_body_read);
    /* An error code from reading goes back to the phase engine; otherwise
       ngx_http_webgate_body_read redirects once the body has arrived. */
    if (rc >= NGX_HTTP_SPECIAL_RESPONSE) return rc;
    ngx_http_finalize_request(r, NGX_DONE);
    return NGX_DONE;
  }
  ngx_http_webgate_redirect(r, &uri, &args);
  return NGX_DONE;
}

/* The file the request's path names where the location serves files (no
 * content handler of its own, such as proxy_pass): the filter checks that it
 * is reached through no link, as webgated does. */
static ngx_int_t ngx_http_webgate_physical(ngx_http_request_t* r, webgate_request* req) {
  ngx_http_core_loc_conf_t* clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);
  ngx_str_t path;
  size_t root = 0;
  u_char* last;
  /* A location with its own content handler serves no file, so physical and root_length stay zero
     from the handler's memzero. */
  if (clcf->handler) return NGX_OK;
  /* `last` points at the terminating NUL, so the length excludes it; `root` receives the length of
     the root part of the path. */
  last = ngx_http_map_uri_to_path(r, &path, &root, 0);
  if (last == NULL) return NGX_ERROR;
  req->physical.data = (const char*)path.data;
  req->physical.len = (size_t)(last - path.data);
  req->root_length = root;
  return NGX_OK;
}

/* Also called directly by the handler when the site changes, so context is reset to NULL to make a
   later call by the pool harmless. */
static void ngx_http_webgate_conn_cleanup(void* data) {
  ngx_http_webgate_conn_t* conn = data;
  if (conn->context) webgate_context_free(conn->context);
  conn->context = NULL;
}

/* The connection's own record, made at its first judged request. */
static ngx_http_webgate_conn_t* ngx_http_webgate_conn(ngx_connection_t* c) {
  ngx_pool_cleanup_t* cln;
  ngx_http_webgate_conn_t* conn;
  /* The record is found through its cleanup handler, so the connection's cleanup list is where it
     lives; later requests on a kept-alive connection reuse the same record. */
  for (cln = c->pool->cleanup; cln; cln = cln->next) {
    if (cln->handler == ngx_http_webgate_conn_cleanup) return cln->data;
  }
  cln = ngx_pool_cleanup_add(c->pool, sizeof(ngx_http_webgate_conn_t));
  if (cln == NULL) return NULL;
  conn = cln->data;
  ngx_memzero(conn, sizeof *conn);
  conn->local.data = conn->local_buf;
  /* On input local.len is the buffer's capacity; if the address cannot be read, the text is left
     empty. */
  conn->local.len = NGX_SOCKADDR_STRLEN;
  if (ngx_connection_local_sockaddr(c, &conn->local, 0) != NGX_OK) conn->local.len = 0;
  conn->port.data = conn->port_buf;
  /* The length comes from ngx_sprintf's end pointer: port 8080 gives "8080" with length 4. */
  conn->port.len = ngx_sprintf(conn->port_buf, "%ui", (ngx_uint_t)ngx_inet_get_port(c->local_sockaddr)) -
                   conn->port_buf;
  cln->handler = ngx_http_webgate_conn_cleanup;
  return conn;
}

static ngx_int_t ngx_http_webgate_handler(ngx_http_request_t* r) {
  ngx_http_webgate_loc_conf_t* conf = ngx_http_get_module_loc_conf(r, ngx_http_webgate_module);
  ngx_http_webgate_ctx_t* ctx;
  ngx_http_webgate_conn_t* conn;
  webgate_request req;
  webgate_verdict v;
  ngx_http_core_srv_conf_t* cscf;
  ngx_int_t rc;

  /* Subrequests and locations without `webgate on` pass untouched. */
  if (!conf->enable || r != r->main) return NGX_DECLINED;
  /* Requests under the extension's path are not judged. The match is a case-insensitive prefix:
     with webgate_extension /gate, both "/GATE/x" and "/gateway" are declined. */
  if (conf->extension.len && r->uri.len >= conf->extension.len &&
      ngx_strncasecmp(r->uri.data, conf->extension.data, conf->extension.len) == 0) {
    return NGX_DECLINED;
  }
  ctx = ngx_http_get_module_ctx(r, ngx_http_webgate_module);
  if (ctx && ctx->judged) return NGX_DECLINED;
  /* Checked after `judged`, so only requests still to be judged get the 500 of a bridge that did
     not start. */
  if (!ngx_http_webgate_started) return NGX_HTTP_INTERNAL_SERVER_ERROR;
  if (ctx == NULL) {
    ctx = ngx_pcalloc(r->pool, sizeof(ngx_http_webgate_ctx_t));
    if (ctx == NULL) return NGX_HTTP_INTERNAL_SERVER_ERROR;
    ngx_http_set_ctx(r, ctx, ngx_http_webgate_module);
  }
  ctx->judged = 1;
  conn = ngx_http_webgate_conn(r->connection);
  if (conn == NULL) return NGX_HTTP_INTERNAL_SERVER_ERROR;
  /* A new record has site 0, which no location can have, so its first request takes the location's
     site; moving between sites frees the accepted context. */
  if (conn->site != conf->site) {
    /* What was accepted for one site is never another's. */
    ngx_http_webgate_conn_cleanup(conn);
    conn->site = conf->site;
  }

  ngx_memzero(&req, sizeof req);
  req.instance = (int)conf->site;
  /* The filter gets the address of the connection's context pointer, so it can create or replace
     the context that later requests on this connection reuse. */
  req.context = &conn->context;
#if (NGX_HTTP_SSL)
  /* Without SSL support compiled in, secure stays 0 from the memzero. */
  req.secure = r->connection->ssl != NULL;
#endif
  req.method = ngx_http_webgate_text(&r->method_name);
  /* The path judged is the one nginx serves; the client's own target is
   * checked for ambiguity, and kept where it names that path. */
  if (r->valid_unparsed_uri) req.url = ngx_http_webgate_text(&r->unparsed_uri);
  /* uri is nginx's decoded, normalized path; args is the query without the '?'. */
  req.uri = ngx_http_webgate_text(&r->uri);
  req.args = ngx_http_webgate_text(&r->args);
  if (ngx_http_webgate_physical(r, &req) != NGX_OK) return NGX_HTTP_INTERNAL_SERVER_ERROR;
  {
    webgate_header* headers;
    if (ngx_http_webgate_headers(r, &headers, &req.header_count) != NGX_OK) return NGX_HTTP_INTERNAL_SERVER_ERROR;
    req.headers = headers;
  }
  /* This is the direct peer's address; the trusted proxies let the filter take the client from
     headers such as X-Forwarded-For. */
  req.remote_addr = ngx_http_webgate_text(&r->connection->addr_text);
  req.local_addr = ngx_http_webgate_text(&conn->local);
  req.server_port = ngx_http_webgate_text(&conn->port);
  cscf = ngx_http_get_module_srv_conf(r, ngx_http_core_module);
  req.server_name = ngx_http_webgate_text(&cscf->server_name);
  /* trusted_count is only read when trusted_texts exists, which means at least one proxy is
     listed. */
  if (conf->trusted_texts) {
    req.trusted_proxies = conf->trusted_texts;
    req.trusted_count = conf->trusted->nelts;
  }

  if (webgate_judge(&req, &v) != 0) {
    ngx_log_error(NGX_LOG_ERR, r->connection->log, 0, "webgate: the site's settings cannot be read");
    webgate_verdict_free(&v);
    return NGX_HTTP_INTERNAL_SERVER_ERROR;
  }
  /* The headers are copied before the verdict is freed at the end of this function. */
  if (ngx_http_webgate_keep_headers(r, ctx, &v) != NGX_OK) {
    webgate_verdict_free(&v);
    return NGX_HTTP_INTERNAL_SERVER_ERROR;
  }
  /* Four outcomes: the filter's own page, a redirect to the extension, a 400, or the request goes
     on to its content. */
  switch (v.action) {
    case WEBGATE_ANSWER:
      rc = ngx_http_webgate_answer(r, ctx, &v);
      break;
    case WEBGATE_EXTENSION:
      rc = ngx_http_webgate_to_extension(r, conf, ctx, &v);
      break;
    case WEBGATE_REFUSE:
      rc = NGX_HTTP_BAD_REQUEST;
      break;
    default:
      /* Without a user, the request passes with no variables set and no Cache-Control added. */
      if (v.user) {
        size_t ul = ngx_strlen(v.user), sl = ngx_strlen(v.shell);
        ctx->user.data = ngx_pnalloc(r->pool, ul + 1);
        ctx->shell.data = ngx_pnalloc(r->pool, sl + 1);
        if (ctx->user.data == NULL || ctx->shell.data == NULL) {
          rc = NGX_HTTP_INTERNAL_SERVER_ERROR;
          break;
        }
        ngx_memcpy(ctx->user.data, v.user, ul);
        ngx_memcpy(ctx->shell.data, v.shell, sl);
        ctx->user.len = ul;
        ctx->shell.len = sl;
        ctx->validated = 1;
      }
      /* NGX_DECLINED lets the remaining access handlers and then the content phase run. */
      rc = NGX_DECLINED;
  }
  webgate_verdict_free(&v);
  return rc;
}

static ngx_int_t ngx_http_webgate_header_filter(ngx_http_request_t* r) {
  /* The context is looked up on r->main, but only the main request's headers receive the
     additions. */
  ngx_http_webgate_ctx_t* ctx = ngx_http_get_module_ctx(r->main, ngx_http_webgate_module);
  if (r != r->main || ctx == NULL) return ngx_http_next_header_filter(r);
  /* Adds the verdict's headers, such as a fresh cookie, to the content's answer; emptying the
     array keeps this to once per request. */
  if (ctx->headers.nelts) {
    if (ngx_http_webgate_add_headers(r, &ctx->headers) != NGX_OK) return NGX_ERROR;
    ctx->headers.nelts = 0;
  }
  if (ctx->validated) {
    /* Protected content is checked again at every use: a browser never
     * shows it from its cache after a log-off. */
    ngx_table_elt_t* h = ngx_list_push(&r->headers_out.headers);
    if (h == NULL) return NGX_ERROR;
    h->hash = 1;
    ngx_str_set(&h->key, "Cache-Control");
    ngx_str_set(&h->value, "private, no-cache");
  }
  return ngx_http_next_header_filter(r);
}

/* data selects the variable: 0 is $webgate_user and 1 is $webgate_shell. Both are not found unless
   the request was validated. */
static ngx_int_t ngx_http_webgate_variable(ngx_http_request_t* r, ngx_http_variable_value_t* v, uintptr_t data) {
  ngx_http_webgate_ctx_t* ctx = ngx_http_get_module_ctx(r->main, ngx_http_webgate_module);
  ngx_str_t* s;
  if (ctx == NULL || !ctx->validated) {
    v->not_found = 1;
    return NGX_OK;
  }
  s = data ? &ctx->shell : &ctx->user;
  v->len = s->len;
  v->data = s->data;
  v->valid = 1;
  v->no_cacheable = 0;
  v->not_found = 0;
  return NGX_OK;
}

static ngx_int_t ngx_http_webgate_add_variables(ngx_conf_t* cf) {
  ngx_str_t user = ngx_string("webgate_user"), shell = ngx_string("webgate_shell");
  /* Registered as not cacheable, so every evaluation asks the handler for the value the access
     phase set. */
  ngx_http_variable_t* var = ngx_http_add_variable(cf, &user, NGX_HTTP_VAR_NOCACHEABLE);
  if (var == NULL) return NGX_ERROR;
  var->get_handler = ngx_http_webgate_variable;
  var->data = 0;
  var = ngx_http_add_variable(cf, &shell, NGX_HTTP_VAR_NOCACHEABLE);
  if (var == NULL) return NGX_ERROR;
  var->get_handler = ngx_http_webgate_variable;
  var->data = 1;
  return NGX_OK;
}

/* The handler is appended to the access phase, and the header filter goes to the top of the chain,
   so it runs before the filters registered earlier. */
static ngx_int_t ngx_http_webgate_init(ngx_conf_t* cf) {
  ngx_http_core_main_conf_t* cmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);
  ngx_http_handler_pt* h = ngx_array_push(&cmcf->phases[NGX_HTTP_ACCESS_PHASE].handlers);
  if (h == NULL) return NGX_ERROR;
  *h = ngx_http_webgate_handler;
  ngx_http_next_header_filter = ngx_http_top_header_filter;
  ngx_http_top_header_filter = ngx_http_webgate_header_filter;
  return NGX_OK;
}
