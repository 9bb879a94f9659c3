-- Counts answers that are the 1 KB file (a redirect or a passcode page is
-- not a success) and prints one RESULT line. Like a browser, a thread sends
-- the cookie an answer set from then on (a cookie older than 30 s is
-- stamped afresh).
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  ok = 0
  bad = 0
  local cookie = os.getenv("WRK_COOKIE")
  if cookie and #cookie > 0 then wrk.headers["Cookie"] = cookie end
  wrk.headers["User-Agent"] = "bench"
  req = wrk.format()
end
function request() return req end
function response(status, headers, body)
  if status == 200 and #body == 1024 then ok = ok + 1 else bad = bad + 1 end
  local set = headers["Set-Cookie"]
  if set then
    local fresh = set:match("^(vexa%-local=[^;]*)")
    if fresh then
      wrk.headers["Cookie"] = fresh
      req = wrk.format()
    end
  end
end
function done(summary, latency, requests)
  local o, b = 0, 0
  for _, t in ipairs(threads) do
    o = o + t:get("ok")
    b = b + t:get("bad")
  end
  io.write(string.format("RESULT ok=%d bad=%d seconds=%.3f p50=%d p99=%d\n", o, b, summary.duration / 1e6,
                         latency:percentile(50), latency:percentile(99)))
end
