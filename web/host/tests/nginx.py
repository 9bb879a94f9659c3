"""A private nginx on loopback in front of webgated: with auth_request, or
with the webgate module judging each request in nginx itself. Given several
webgated ports, nginx balances over them round-robin."""
import os
import socket
import subprocess
import time

TEMP_PATHS = """  client_body_temp_path {root}/nginx-tmp/body;
  proxy_temp_path {root}/nginx-tmp/proxy;
  fastcgi_temp_path {root}/nginx-tmp/fastcgi;
  uwsgi_temp_path {root}/nginx-tmp/uwsgi;
  scgi_temp_path {root}/nginx-tmp/scgi;
"""

CONF = """
{master}
daemon off;
worker_processes {workers};
error_log {root}/nginx-error.log;
pid {root}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log {access};
  default_type application/octet-stream;
{temp_paths}  keepalive_requests 100000;
  upstream webgated {{ {servers} keepalive 32; }}
  server {{
    listen 127.0.0.1:{port};
    root {www};
    index index.html;
    include {snippet};
    location /secure/ {{
      auth_request /_door_auth;
      auth_request_set $door_location $upstream_http_x_lantra_location;
      auth_request_set $door_cookie $upstream_http_set_cookie;
      add_header Set-Cookie $door_cookie;
      add_header Cache-Control "private, no-cache";
      error_page 401 = @door_login;
    }}
    location /direct/ {{ alias {www}/public/; }}
  }}
}}
"""

# Two workers, as a site runs: the module's state must hold in either.
MODULE_CONF = """
load_module {module};
master_process on;
worker_processes 2;
daemon off;
{user}
env TAVRIK_ROOT;
env TAVRIK_WEB_DIR;
error_log {root}/nginx-error.log info;
pid {root}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  access_log {access};
  default_type application/octet-stream;
{temp_paths}  upstream webgated {{ {servers} }}
  server {{
    listen 127.0.0.1:{port};
    root {www};
    index index.html;
    webgate on;
    webgate_site 1;
    location /Lantra/ {{
      proxy_pass http://webgated;
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $remote_addr;
    }}
  }}
}}
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Nginx:
    def __init__(self, root, www, socket_path, snippet=None, access_log=True, module=None, env=None, workers=1):
        """nginx reaches webgated through its local socket `socket_path` (a list
        of them: balanced round-robin). With `workers` above 1 (auth_request
        only) a master process runs them: their CPU is its children's."""
        self.root = root
        for d in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(root, "nginx-tmp", d), exist_ok=True)
        self.port = free_port()
        conf = os.path.join(root, "nginx.conf")
        access = os.path.join(root, "nginx-access.log") if access_log else "off"
        temp_paths = TEMP_PATHS.format(root=root)
        paths = socket_path if isinstance(socket_path, (list, tuple)) else [socket_path]
        servers = " ".join("server unix:%s;" % p for p in paths)
        with open(conf, "w") as f:
            if module:
                # Workers run as root only where the test does (they read its private root).
                f.write(MODULE_CONF.format(root=root, www=www, servers=servers, port=self.port, module=module,
                                           access=access, temp_paths=temp_paths, user="user root;" if os.geteuid() == 0 else ""))
            else:
                master = "master_process off;" if workers == 1 else \
                    "master_process on;" + (" user root;" if os.geteuid() == 0 else "")
                f.write(CONF.format(root=root, www=www, servers=servers, port=self.port, snippet=snippet,
                                    access=access, temp_paths=temp_paths, master=master, workers=workers))
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", root], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT, env=env)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError(open(os.path.join(root, "nginx-error.log")).read())
                time.sleep(0.02)
        raise RuntimeError("nginx did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
