# A scripted stand-in of the import program for the coordinator's tests: it
# logs its arguments and answers as the plan in $FAKE_PLAN says for its command.
import json, os, signal, sys, time

command = sys.argv[1] if len(sys.argv) > 1 else ""
with open(os.environ["FAKE_PLAN"], encoding="utf-8") as f:
    plan = json.load(f).get(command, {})

terminated = False
def on_term(*_):
    global terminated
    terminated = True
signal.signal(signal.SIGTERM, signal.SIG_IGN if plan.get("ignore_term") else on_term)
# Logged once SIGTERM is handled, so a test that waits for this line can
# signal the program without racing its start.
with open(os.environ["FAKE_LOG"], "a", encoding="utf-8") as log:
    log.write(json.dumps(sys.argv[1:], ensure_ascii=False) + "\n")

def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()

for event in plan.get("events", []):
    emit(event)
if plan.get("stderr"):
    sys.stderr.write(plan["stderr"])
    sys.stderr.flush()
deadline = time.monotonic() + plan.get("sleep", 0)
while True:
    if terminated:
        emit({"ok": False, "error": "cancelled", "message": "已取消"})
        sys.exit(0)
    if time.monotonic() >= deadline and not plan.get("wait_term"):
        break
    time.sleep(0.02)
if "exit" in plan:
    sys.exit(plan["exit"])
emit(plan.get("answer", {"ok": True}))
