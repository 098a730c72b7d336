# A stand-in for the outside training scripts the tune pipeline starts. Installed under each of the
# five script names, it checks the flags its name expects (argparse exits 2 on a missing or unknown
# one), records the call (arguments, working folder, environment names) in calls.jsonl of the
# working folder, and then, as the folder's control files say: prints 100 lines and exits 2
# (fail_<name>), waits a minute after writing its pid to hang.pid (hang_<name>), or succeeds; the
# eval script writes a report with a "base" score.
import argparse, json, os, sys, time
NAME = os.path.basename(sys.argv[0])
FLAGS = {
    "export_trajectories.py": ["--trace-dir", "--success-policy"],
    "augment_tool_sft.py": ["--real-jsonl", "--out", "--train-out", "--val-out"],
    "train_lora.py": ["--base-model", "--train-jsonl", "--val-jsonl", "--output-dir", "--min-free-vram-mib"],
    "merge_and_convert.py": ["--base-model", "--adapter", "--merged-out", "--gguf-out", "--quantized-out",
                             "--convert-script"],
    "eval_with_verifier.py": ["--eval-jsonl", "--base-model", "--adapter", "--base-predictions-out",
                              "--tuned-predictions-out", "--report-out", "--min-free-vram-mib"],
}
parser = argparse.ArgumentParser()
for flag in FLAGS[NAME]:
    parser.add_argument(flag, required=True)
args = parser.parse_args()
with open("calls.jsonl", "a") as out:
    out.write(json.dumps({"script": NAME, "argv": sys.argv[1:], "cwd": os.getcwd(), "env": sorted(os.environ)}) + "\n")
if os.path.exists("fail_" + NAME):
    for i in range(100):
        print("line %d" % i)
    sys.exit(2)
if os.path.exists("hang_" + NAME):
    with open("hang.pid", "w") as f:
        f.write(str(os.getpid()))
    time.sleep(60)
if NAME == "eval_with_verifier.py":
    os.makedirs(os.path.dirname(args.report_out), exist_ok=True)
    with open(args.report_out, "w") as f:
        json.dump({"base": 0.5}, f)
print("ok " + NAME)
