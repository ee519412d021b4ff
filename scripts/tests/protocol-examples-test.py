#!/usr/bin/env python3
"""Replays the example exchanges of PROTOCOL.md through the real workers.

A block of the page whose first line is "$ velotune-..." is one exchange:
that command line, then lines after "> " written to the worker's standard
input (each with a line feed) and lines after "< " that it must write, in
that order; after the last line standard input is closed and the worker
must end with exit code 0 and write nothing more. Seconds in replies
(numbers with six decimals) vary from run to run and match any such number.
The files an example names are made as the page says: the example models by
their tools, the arrays with NumPy.

Sentences of PROTOCOL.md and README.md that state what a worker does with a
given input are checked too (CLAIMS): each must stand on its page (white
space aside), and the worker, given that input, must end with the exit code,
standard output and standard error line the claim says.

With RUN_ON_USERLAND and the audio worker's copy for that userland (a build
on the Vulkan userland that setup fetched, whose only device is lavapipe),
the sentences on which Vulkan devices the workers see are checked there too.

  protocol-examples-test.py PROTOCOL.md VELOTUNE_LM LM_EXAMPLE_MODEL VELOTUNE_DIT DIT_EXAMPLE_MODELS [RUN_ON_USERLAND USERLAND_DIT]
"""
import os
import re
import select
import signal
import shlex
import subprocess
import sys
import tempfile

import numpy as np

SECONDS = re.compile(r"\b\d+\.\d{6}\b")
WAIT = 120  # seconds a reply may take


def blocks(page):
    """The exchanges: (command words, [(direction, text)])."""
    out = []
    lines = page.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].startswith("```"):
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            body = lines[i + 1:j]
            if body and body[0].startswith("$ velotune-"):
                steps = []
                for line in body[1:]:
                    if line.startswith("> ") or line.startswith("< "):
                        steps.append((line[0], line[2:]))
                    elif line.strip():
                        raise SystemExit("FAIL: a line of an exchange that is neither sent nor read: %r" % line)
                out.append((shlex.split(body[0][2:]), steps))
            i = j + 1
        else:
            i += 1
    return out


def make_files(program, folder, tools):
    if program.startswith("velotune-lm"):
        subprocess.run([tools["lm_model"], os.path.join(folder, "lm.okto")], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([tools["lm_model"], os.path.join(folder, "drafter.okto"), "--drafter"], check=True,
                       stdout=subprocess.DEVNULL)
        # For the claims: a folder as a model, option files with a schema that holds "#".
        os.mkdir(os.path.join(folder, "folder.okto"))
        schema = '{"$ref": "#/$defs/a", "$defs": {"a": {"type": "string"}}}'
        with open(os.path.join(folder, "schema.json"), "w") as f:
            f.write(schema)
        for name, line in (("inline", "json-schema = " + schema), ("file", "json-schema-file = schema.json"),
                           ("flag-no", "swa-full = no"), ("flag-empty", "swa-full =")):
            os.makedirs(os.path.join(folder, name, "murelkit"))
            with open(os.path.join(folder, name, "murelkit", "config.ini"), "w") as f:
                f.write(line + "\n")
    else:
        subprocess.run([tools["dit_models"], folder], check=True, stdout=subprocess.DEVNULL)
        np.save(os.path.join(folder, "prompt.npy"), np.arange(1, 9, dtype=np.int32))
        np.save(os.path.join(folder, "lyric.npy"), np.arange(1, 17, dtype=np.int32))
        np.save(os.path.join(folder, "codes.npy"), np.arange(0, 7, dtype=np.int32))
        np.save(os.path.join(folder, "source.npy"), np.zeros((0, 128), dtype=np.float32))
        # For the claims: an empty id file, an id past every model's rows, a folder as a model.
        np.save(os.path.join(folder, "empty.npy"), np.zeros(0, dtype=np.int32))
        np.save(os.path.join(folder, "big.npy"), np.array([100000], dtype=np.int32))
        os.mkdir(os.path.join(folder, "folder.okto"))


LM = ["velotune-lm", "--model", "lm.okto", "--threads", "2", "--context", "256"]
DIT = ["velotune-dit", "--dit", "dit.okto", "--decoder", "decoder.okto", "--device", "CPU"]
SAMPLE = "sample 1 %s %s 1 1 1 0 0 257 320 -1 -1 - - 0 0\np 2 104 105\n"
# 32 tokens from every candidate: a token of 300 to 320 comes when the range denies nothing.
DENY = "sample 1 32 1 0 1 1 0 0 -1 0 %d 400 - - 0 0\np 2 104 105\n"
# PENALTY_BASE over a window of PENALTY_LAST_N tokens, as many as the request may fill.
PENALTY = "sample 1 %d 1 1 1 %s %d 0 -1 -1 -1 -1 - - 0 0\np 2 104 105\n"
PENALTY_REFUSED = r"\[LM\] FATAL: penalty_base %s over a window of up to %d tokens would make the penalised logits not finite"
DRAFTED = LM + ["--drafter", "drafter.okto"]
SWA_FULL = r"\[LM\] +flash_attn=.* swa_full=%d .*"
TWO_TOKENS = r"ready 321 F32\n(tok \d+ [0-9a-f]+\n){2}end length\n"
# (page, text on it, command, standard input, exit code, standard output (a
# regular expression), a line standard error must hold (a regular expression,
# or a list of them)
# [, the environment's changes: "{}" in a value is the claim's folder]).
CLAIMS = [
    ("PROTOCOL.md", "a generation that reaches the end of the context ends the worker, "
     "`[LM] FATAL: decode failed at token N`",
     LM[:-1] + ["16"], SAMPLE % ("-1", "0"), 1, r"ready 321 F32\n(tok \d+ [0-9a-f]+\n)+",
     r"\[LM\] FATAL: decode failed at token 256"),
    ("PROTOCOL.md", "`<|end|>` gives the one id of `<|end|>` (256 for the main job's model)",
     LM, "tokenize 7\n<|end|>\n", 0, r"ready 321 F32\nids 1 256\n", None),
    ("PROTOCOL.md", "(`detokenize 4 97 32 46 33`, the bytes `a .!`, gives `text 3` and `a.!`)",
     LM, "detokenize 4 97 32 46 33\n", 0, r"ready 321 F32\ntext 3\na\.!\n", None),
    ("PROTOCOL.md", "`u64` decimal digits alone (no sign: `+1` is refused, as in the audio worker)",
     LM, "detokenize +1 97\n", 1, r"ready 321 F32\n", r'\[LM\] FATAL: id count is not a number: "\+1"'),
    ("PROTOCOL.md", "blanks, tabs, a carriage return, a vertical tab and a form feed",
     LM, "detokenize\v1\f97\n", 0, r"ready 321 F32\ntext 1\na\n", None),
    ("PROTOCOL.md", "decimal or hexadecimal (`0x1p-2` is 0.25;",
     LM, SAMPLE % ("2", "0x1p-2"), 0, r"ready 321 F32\n(tok \d+ [0-9a-f]+\n){2}end length\n", None),
    ("README.md", "`0.5` is refused over a window of 96 tokens", LM, PENALTY % (96, "0.5", 96), 1, r"ready 321 F32\n",
     PENALTY_REFUSED % ("0\\.5", 96)),
    ("README.md", "and served over 95", LM, PENALTY % (95, "0.5", 95), 0, r"ready 321 F32\n(tok \d+ [0-9a-f]*\n){95}end length\n",
     None),
    ("README.md", "`0x1p-96` is refused over 1 token", LM, PENALTY % (1, "0x1p-96", 1), 1, r"ready 321 F32\n",
     PENALTY_REFUSED % ("0x1p-96", 1)),
    ("README.md", "and `0x1.000002p-96` served", LM, PENALTY % (1, "0x1.000002p-96", 1), 0,
     r"ready 321 F32\ntok \d+ [0-9a-f]*\nend length\n", None),
    ("PROTOCOL.md", "`-0x1p32` is refused over a window of 3 tokens", LM, PENALTY % (3, "-0x1p32", 3), 1,
     r"ready 321 F32\n", PENALTY_REFUSED % ("-0x1p32", 3)),
    ("PROTOCOL.md", "and served over 2", LM, PENALTY % (2, "-0x1p32", 2), 0, r"ready 321 F32\n(tok \d+ [0-9a-f]*\n){2}end length\n",
     None),
    ("README.md", "`--expected-refiner example` gives `ready CPU midpoint example`", DIT + ["--expected-refiner", "example"],
     "", 0, r"ready CPU midpoint example\n", None),
    ("README.md", "`--expected-refiner exampl` gives that line", DIT + ["--expected-refiner", "exampl"], "", 1, r"",
     r"\[DiT\] OKTO refiner differs from source\. Reconvert dit\.okto\."),
    ("README.md", "and likewise a file that holds no block drafter (the target's own file, say): `[LM] using target-only "
     "sampling for this loop configuration` on standard error is then the only sign", LM + ["--drafter", "lm.okto"],
     SAMPLE % ("2", "1"), 0, TWO_TOKENS, r"\[LM\] using target-only sampling for this loop configuration"),
    ("README.md", "`--threads 99999999999` ends the worker with `[LM] FATAL: --threads 2147483647 is more than this "
     "machine can run`", LM[:2] + ["lm.okto", "--threads", "99999999999"], "", 1, r"",
     r"\[LM\] FATAL: --threads 2147483647 is more than this machine can run \(at most \d+\)"),
    ("README.md", "a `tokenize` request ends it with `[LM] FATAL: cannot tokenize the N bytes` (`tokenize 5` and "
     "`hello`: `the 5 bytes`)", ["velotune-lm", "--model", "bench.okto", "--threads", "2", "--context", "256"],
     "detokenize 2 5 6\ntokenize 5\nhello\n", 1, r"ready 32000 Q4_0\ntext 0\n\n",
     r"\[LM\] FATAL: cannot tokenize the 5 bytes"),
    ("PROTOCOL.md", "A new audio worker starts with its caches empty: its first `condition` replies `ok SECONDS 0 0`.",
     DIT, "condition prompt.npy lyric.npy\n", 0, r"ready CPU midpoint\nok \d+\.\d{6} 0 0\n", None),
    ("README.md", "(`--context 300` holds 512, said with the line `[LM] context: 300 tokens asked for: the context "
     "holds 512 (rounded up to a multiple of 256)`, and a generation past it ends at `decode failed at token 512`)",
     LM[:-1] + ["300"], SAMPLE % ("-1", "0"), 1, r"ready 321 F32\n(tok \d+ [0-9a-f]+\n)+",
     [r"\[LM\] context: 300 tokens asked for: the context holds 512 \(rounded up to a multiple of 256\)",
      r"\[LM\] FATAL: decode failed at token 512"]),
    ("README.md", "else the worker ends with `OKTO loop configuration differs from the selected checkpoint. Convert "
     "its language-model OKTO again (expected epsilon 0.5, found 0.001).` after a line that says what to do: `[LM] lm.okto "
     "was converted with loop epsilon 0.001 (qwen35.loop.ortho_epsilon, 0 when absent), not the 0.5 of "
     "--expect-ortho-eps: the driving process's converter writes it again from the checkpoint it selected`",
     LM + ["--expect-ortho-eps", "0.5"], "", 1, r"",
     [r"\[LM\] lm\.okto was converted with loop epsilon 0\.001 \(qwen35\.loop\.ortho_epsilon, 0 when absent\), not the "
      r"0\.5 of --expect-ortho-eps: the driving process's converter writes it again from the checkpoint it selected",
      r"OKTO loop configuration differs from the selected checkpoint\. Convert its language-model OKTO again "
      r"\(expected epsilon 0\.5, found 0\.001\)\."]),
    ("README.md", "(`--expect-ortho-eps abc`) ends the worker with "
     "`[LM] FATAL: the value of --expect-ortho-eps is not a number`",
     LM + ["--expect-ortho-eps", "abc"], "", 1, r"", r"\[LM\] FATAL: the value of --expect-ortho-eps is not a number"),
    ("PROTOCOL.md", "The file a request writes (OUT) left off ends the worker before the request runs: "
     "`[DiT] FATAL: missing out_path: the request names no file to write`",
     DIT, "dit codes.npy prompt.npy lyric.npy source.npy\n", 1, r"ready CPU midpoint\n",
     r"\[DiT\] FATAL: missing out_path: the request names no file to write"),
    ("PROTOCOL.md", "`u64` takes digits alone: `+5` is refused as in the language-model worker.",
     DIT, "dit codes.npy prompt.npy lyric.npy source.npy out.npy +5\n", 1, r"ready CPU midpoint\n",
     r'\[DiT\] FATAL: seed is not a number: "\+5"'),
    ("PROTOCOL.md", "An empty token file ends the worker with `[DiT] FATAL: empty prompt token list`",
     DIT, "condition empty.npy lyric.npy\n", 1, r"ready CPU midpoint\n", r"\[DiT\] FATAL: empty prompt token list"),
    ("PROTOCOL.md", "each from 0 to the model's prompt rows − 1 (0 to 39 for the main job's DiT)",
     DIT, "condition big.npy lyric.npy\n", 1, r"ready CPU midpoint\n",
     r"\[DiT\] FATAL: prompt token 0 has id 100000 outside 0 \.\. 39"),
    ("PROTOCOL.md", "each from 0 to the model's lyric rows − 1 (0 to 49 for the main job's DiT)",
     DIT, "condition prompt.npy big.npy\n", 1, r"ready CPU midpoint\n",
     r"\[DiT\] FATAL: lyric token 0 has id 100000 outside 0 \.\. 49"),
    ("PROTOCOL.md", "`[DiT] FATAL: dit request without codes` for an empty CODES file",
     DIT, "dit empty.npy prompt.npy lyric.npy source.npy out.npy 1 0 1\n", 1, r"ready CPU midpoint\n",
     r"\[DiT\] FATAL: dit request without codes"),
    ("PROTOCOL.md", "`--device NAME not found. Available: …` (the audio worker)",
     DIT[:-1] + ["no-such-device"], "", 1, r"", r"--device no-such-device not found\. Available: .*"),
    ("README.md", "on Linux `[OKTO] mmap failed …: Is a directory` for a folder",
     ["velotune-dit", "--dit", "folder.okto", "--decoder", "decoder.okto"], "", 1, r"",
     r"\[OKTO\] mmap failed folder\.okto: Is a directory"),
    ("README.md", "`--device bogus --device CPU` ends the worker with `--device bogus not found. Available: …` "
     "before the second pair is read",
     DIT[:-2] + ["--device", "bogus", "--device", "CPU"], "", 1, r"", r"--device bogus not found\. Available: .*"),
    ("README.md", "`[LM] FATAL: Could not read target OKTO metadata from …` under `--expect-ortho-eps` or `--drafter`",
     ["velotune-lm", "--model", "folder.okto", "--drafter", "drafter.okto"], "", 1, r"",
     r"\[LM\] FATAL: Could not read target OKTO metadata from folder\.okto"),
    ("PROTOCOL.md", "with 321 tokens, `322 400` is refused with `deny range 322..400 would offer token 321, outside "
     "the vocabulary of 321 tokens`", LM, DENY % 322, 1, r"ready 321 F32\n",
     r"\[LM\] FATAL: deny range 322\.\.400 would offer token 321, outside the vocabulary of 321 tokens"),
    ("PROTOCOL.md", "while `321 400` denies nothing", LM, DENY % 321, 0,
     r"ready 321 F32\n(?=(tok \d+ [0-9a-f]*\n)*tok 3[0-2]\d )(tok \d+ [0-9a-f]*\n){32}end length\n", None),
    ("PROTOCOL.md", "and `300 400` denies 300 to 320", LM, DENY % 300, 0,
     r"ready 321 F32\n(tok ([0-9]|[1-9][0-9]|[12][0-9][0-9]) [0-9a-f]*\n){32}end length\n", None),
    ("README.md", "so a schema holding `#` (a local `\"$ref\": \"#/$defs/a\"`) cannot be written there",
     DRAFTED, "", 1, r"", r'\[LM\] FATAL: .*/inline/murelkit/config\.ini line 1: json-schema = "\{"\$ref": "" '
     r"\(--json-schema, read for the drafter\) is refused: .*", {"XDG_CONFIG_HOME": "{}/inline"}),
    ("README.md", "`[LM] FATAL: /home/me/.config/murelkit/config.ini line 1: json-schema-file = \"schema.json\" "
     "(--json-schema-file, read for the drafter) is refused: the worker takes no such setting from its surroundings`",
     DRAFTED, "", 1, r"", r'\[LM\] FATAL: .*/file/murelkit/config\.ini line 1: json-schema-file = "schema\.json" '
     r"\(--json-schema-file, read for the drafter\) is refused: the worker takes no such setting from its "
     r"surroundings", {"XDG_CONFIG_HOME": "{}/file"}),
    ("README.md", "a row that takes no value (`swa-full`, `kv-offload`) is on when its value is empty", DRAFTED,
     SAMPLE % ("2", "1"), 0, TWO_TOKENS, SWA_FULL % 1, {"XDG_CONFIG_HOME": "{}/flag-empty"}),
    ("README.md", "off for a false word (`false`, `off`, `disabled`, `0`, and `no`)", DRAFTED, SAMPLE % ("2", "1"),
     0, TWO_TOKENS, SWA_FULL % 0, {"XDG_CONFIG_HOME": "{}/flag-no"}),
    ("README.md", "A variable and a key read the same words", DRAFTED, SAMPLE % ("2", "1"), 0, TWO_TOKENS,
     SWA_FULL % 1, {"MUREL_ARG_SWA_FULL": ""}),
    ("README.md", "`MUREL_ARG_JSON_SCHEMA`, a variable of no row, is refused like them", DRAFTED, "", 1, r"",
     r'\[LM\] FATAL: the environment variable MUREL_ARG_JSON_SCHEMA="\{not json" is refused: the worker takes no '
     r"such setting from its surroundings", {"MUREL_ARG_JSON_SCHEMA": "{not json"}),
]

# The audio worker on the userland's lavapipe, a device of type CPU.
USERLAND_DIT = ["velotune-dit@userland"] + DIT[1:-2]
VULKAN_CLAIMS = [
    ("README.md", "`velotune-dit --device Vulkan0` ends with `--device Vulkan0 not found. Available: CPU`",
     USERLAND_DIT + ["--device", "Vulkan0"], "", 1, r"", r"--device Vulkan0 not found\. Available: CPU",
     {"OVRA_VK_VISIBLE_DEVICES": None}),
    ("README.md", "Setting the variable to the device's index in the loader's list brings it in, "
     "`OVRA_VK_VISIBLE_DEVICES=0` for the first",
     USERLAND_DIT + ["--device", "Vulkan0"], "", 0, r"ready Vulkan0 midpoint\n", None,
     {"OVRA_VK_VISIBLE_DEVICES": "0"}),
    ("README.md", "set but empty: no Vulkan device;", USERLAND_DIT + ["--device", "Vulkan0"], "", 1, r"",
     r"--device Vulkan0 not found\. Available: CPU", {"OVRA_VK_VISIBLE_DEVICES": ""}),
    ("README.md", "`OVRA_VK_VISIBLE_DEVICES=a` gives no Vulkan device", USERLAND_DIT + ["--device", "Vulkan0"], "", 1,
     r"", r"--device Vulkan0 not found\. Available: CPU", {"OVRA_VK_VISIBLE_DEVICES": "a"}),
    ("README.md", "`0,x,1` gives Vulkan0 alone", USERLAND_DIT + ["--device", "Vulkan1"], "", 1, r"",
     r"--device Vulkan1 not found\. Available: Vulkan0 CPU", {"OVRA_VK_VISIBLE_DEVICES": "0,x,1"}),
    ("README.md", "turns the whole Vulkan backend off: the log says `ovra_vulkan: Invalid device index 5 in "
     "OVRA_VK_VISIBLE_DEVICES.` and `ovra_vulkan: no Vulkan instance (Invalid Vulkan device index): running without "
     "the Vulkan backend`, and the workers run on the CPU (`--device Vulkan0` then ends with `--device Vulkan0 not "
     "found. Available: CPU`)", USERLAND_DIT + ["--device", "Vulkan0"], "", 1, r"",
     [r"ovra_vulkan: Invalid device index 5 in OVRA_VK_VISIBLE_DEVICES\.",
      r"ovra_vulkan: no Vulkan instance \(Invalid Vulkan device index\): running without the Vulkan backend",
      r"--device Vulkan0 not found\. Available: CPU"], {"OVRA_VK_VISIBLE_DEVICES": "5"}),
    ("README.md", "(`-1` reads as 18446744073709551615)", USERLAND_DIT + ["--device", "CPU"], "", 0,
     r"ready CPU midpoint\n", r"ovra_vulkan: Invalid device index 18446744073709551615 in OVRA_VK_VISIBLE_DEVICES\.",
     {"OVRA_VK_VISIBLE_DEVICES": "-1"}),
    ("README.md", "an index listed twice (`0,0`) gives two devices on one GPU, Vulkan0 and Vulkan1.",
     USERLAND_DIT + ["--device", "Vulkan1"], "", 0, r"ready Vulkan1 midpoint\n",
     [r"ovra_vulkan: Found 2 Vulkan devices:", r"ovra_vulkan: 1 = llvmpipe .*"], {"OVRA_VK_VISIBLE_DEVICES": "0,0"}),
    # The device line tells the userland's lavapipe from the machine's own (Debian 12's).
    ("README.md", "`ovra_vulkan: 0 = llvmpipe (LLVM 22.1.8, 256 bits) (llvmpipe) | … | matrix cores: KHR_coopmat` "
     "for lavapipe", USERLAND_DIT + ["--device", "Vulkan0"], "", 0, r"ready Vulkan0 midpoint\n",
     r"ovra_vulkan: 0 = llvmpipe \(LLVM (?!15\.)[0-9.]+, 256 bits\) \(llvmpipe\) \| .* \| matrix cores: KHR_coopmat",
     {"OVRA_VK_VISIBLE_DEVICES": "0"}),
    ("README.md", "there `OVRA_VK_VISIBLE_DEVICES=0` runs them on the machine's own lavapipe (here "
     "`llvmpipe (LLVM 15.0.6, 256 bits)` and `matrix cores: none` on the device line)",
     DIT[:-1] + ["Vulkan0"], "", 0, r"ready Vulkan0 midpoint\n",
     r"ovra_vulkan: 0 = llvmpipe \(LLVM 15\.0\.6, 256 bits\) \(llvmpipe\) \| .* \| matrix cores: none",
     {"OVRA_VK_VISIBLE_DEVICES": "0"}),
    ("README.md", "(999 or any negative N: all of them)",
     ["velotune-lm@userland", "--model", "lm.okto", "--threads", "2", "--context", "256", "--gpu-layers", "-5"], "", 0,
     r"ready 321 F32\n", r"load_tensors: offloaded 9/9 layers to GPU", {"OVRA_VK_VISIBLE_DEVICES": "0"}),
    ("README.md", "a copy run bare takes the machine's own loader and drivers, here `llvmpipe (LLVM 15.0.6, 256 bits)` "
     "and `matrix cores: none` on its device line", ["velotune-lm@copy", "--model", "lm.okto", "--threads", "2"], "", 0,
     r"ready 321 F32\n",
     r"ovra_vulkan: 0 = llvmpipe \(LLVM 15\.0\.6, 256 bits\) \(llvmpipe\) \| .* \| matrix cores: none",
     {"OVRA_VK_VISIBLE_DEVICES": "0"}),
    ("README.md", "with the language-model worker's list of devices after it (`[LM] ovra devices: N`, one line each)",
     ["velotune-lm@userland", "--model", "lm.okto", "--threads", "2"], "", 0, r"ready 321 F32\n",
     [r"\[LM\] ovra devices: 2", r"\[LM\]   Vulkan0  llvmpipe \(LLVM [0-9.]+, 256 bits\) \[gpu\] .*"],
     {"OVRA_VK_VISIBLE_DEVICES": "0"}),
]

# The README's command for the userland's copies, run as written from a folder
# laid out as the repository's top after scripts/main-job.sh: build/ and the
# main job's models in out/main-job/.
USERLAND_COMMAND = "OVRA_VK_VISIBLE_DEVICES=0 build/vulkan-root/run-on-userland"


def check_userland_commands(readme, build, tools):
    lines = readme.split("\n")
    starts = [i for i, line in enumerate(lines) if line.startswith("    " + USERLAND_COMMAND)]
    if len(starts) != 1:
        return ["README.md: %d command blocks start with %r, not 1" % (len(starts), USERLAND_COMMAND)]
    command = lines[starts[0]].strip()
    i = starts[0]
    while command.endswith("\\"):
        i += 1
        command = command[:-1] + " " + lines[i].strip()
    # The language-model worker's copy "likewise", with the line that names it.
    lm = re.search(r"\(`(build/vulkan-root/main-job/workers/lm/velotune-lm [^`]*)`\s+likewise", readme)
    if not lm:
        return ["README.md: no command for the language-model worker's copy beside the userland's command"]
    lm_command = USERLAND_COMMAND + " " + lm.group(1)
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        os.symlink(build, os.path.join(folder, "build"))
        models = os.path.join(folder, "out", "main-job")
        os.makedirs(models)
        subprocess.run([tools["dit_models"], models], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([tools["lm_model"], os.path.join(models, "lm.okto")], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ)
        env.pop("OVRA_VK_VISIBLE_DEVICES", None)
        for line, ready in ((command, "ready Vulkan0 midpoint\n"), (lm_command, "ready 321 F32\n")):
            done = subprocess.run(["bash", "-c", line], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=WAIT, env=env)
            if done.returncode != 0 or done.stdout.decode("latin-1") != ready:
                problems.append("README.md: %r from the repository's top: exit code %d, standard output %r, "
                                "standard error ends %r" % (line, done.returncode, done.stdout[:200],
                                                           done.stderr.decode("utf-8", "replace").splitlines()[-3:]))
    return problems


SIGNALS_TEXT = ("on Linux, end at once by the signal when sent SIGINT, SIGTERM or SIGHUP, between requests or inside "
                "one (the language-model worker after any `tok` line of a `sample`, with no end line), with no line on "
                "standard error")
IGNORED_TEXT = "a signal the worker was started with ignored stays ignored"


def check_signals(page, tools):
    """Each worker ended by each stop signal, between requests and (the language model) inside a sample."""
    problems = [what + " is not on PROTOCOL.md" for what in (SIGNALS_TEXT, IGNORED_TEXT) if flat(what) not in flat(page)]
    with tempfile.TemporaryDirectory() as folder:
        lm_folder, dit_folder = os.path.join(folder, "lm"), os.path.join(folder, "dit")
        os.mkdir(lm_folder)
        os.mkdir(dit_folder)
        make_files("velotune-lm", lm_folder, tools)
        make_files("velotune-dit", dit_folder, tools)
        runs = [(LM, None), (LM, SAMPLE % ("100000", "1")), (DIT, None)]
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for words, request in runs:
                what = "%s %s (%s)" % (words[0], sig.name, "inside a sample" if request else "between requests")
                proc = subprocess.Popen([tools[words[0]]] + words[1:], cwd=lm_folder if words is LM else dit_folder,
                                        stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out = [proc.stdout.readline()]
                if request:
                    proc.stdin.write(request.encode())
                    proc.stdin.flush()
                    out.append(proc.stdout.readline())
                proc.send_signal(sig)
                rest, err = proc.communicate(timeout=WAIT)
                got = b"".join(out) + rest
                if proc.returncode != -sig:
                    problems.append("%s: exit status %d, not the signal" % (what, proc.returncode))
                elif not out[-1].startswith(b"tok " if request else b"ready ") or b"\nend " in got:
                    problems.append("%s: standard output %r" % (what, got[:200]))
                elif b"FATAL" in err:
                    problems.append("%s: a failure's line on standard error" % what)
        proc = subprocess.Popen([tools["velotune-lm"]] + LM[1:], cwd=lm_folder, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
        proc.stdout.readline()
        proc.send_signal(signal.SIGTERM)
        proc.stdin.write(b"detokenize 1 97\n")
        proc.stdin.close()
        if proc.stdout.read() != b"text 1\na\n" or proc.wait(timeout=WAIT) != 0:
            problems.append("velotune-lm started with SIGTERM ignored: ended by it")
    return ["PROTOCOL.md: " + p for p in problems]


def flat(text):
    return " ".join(text.split())


def check_claim(claim, pages, tools):
    page, text, words, given, code, out_pattern, err_pattern = claim[:7]
    what = "%s: %r" % (page, text)
    if flat(text) not in flat(pages[page]):
        return "%s is not on the page" % what
    with tempfile.TemporaryDirectory() as folder:
        make_files(words[0], folder, tools)
        if "bench.okto" in words:
            subprocess.run([tools["lm_model"], os.path.join(folder, "bench.okto"), "--bench", "q4_0"], check=True,
                           stdout=subprocess.DEVNULL)
        env = dict(os.environ)
        # No option file of the user's reaches the drafter's option parse.
        env["XDG_CONFIG_HOME"] = os.path.join(folder, "no-config")
        env.pop("PROGRAMDATA", None)
        for k, v in (claim[7] if len(claim) > 7 else {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v.replace("{}", folder)
        program = tools[words[0]]
        try:
            done = subprocess.run((program if isinstance(program, list) else [program]) + words[1:], cwd=folder, input=given.encode("utf-8"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT, env=env)
        except subprocess.TimeoutExpired:
            return "%s: the worker did not end" % what
    out = done.stdout.decode("latin-1")
    err = done.stderr.decode("utf-8", "replace").splitlines()
    if done.returncode != code:
        return "%s: exit code %d, not %d; standard error ends %r" % (what, done.returncode, code, err[-3:])
    if not re.fullmatch(out_pattern, out):
        return "%s: standard output %r" % (what, out[:300])
    for pattern in err_pattern if isinstance(err_pattern, list) else [err_pattern] if err_pattern else []:
        if not any(re.fullmatch(pattern, line) for line in err):
            return "%s: no line of standard error is %r; it ends %r" % (what, pattern, err[-3:])
    return None


class reader:
    def __init__(self, fd):
        self.fd = fd
        self.buf = b""

    def line(self):
        """The next line without its line feed; None at the end of the stream or after WAIT seconds."""
        while b"\n" not in self.buf:
            ready, _, _ = select.select([self.fd], [], [], WAIT)
            if not ready:
                return None
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("latin-1")

    def rest(self):
        while True:
            ready, _, _ = select.select([self.fd], [], [], WAIT)
            if not ready:
                return self.buf + b"(no end of output)"
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return self.buf
            self.buf += chunk


def replay(words, steps, tools):
    program = words[0]
    with tempfile.TemporaryDirectory() as folder:
        make_files(program, folder, tools)
        log_path = os.path.join(folder, "stderr.txt")
        with open(log_path, "wb") as log:
            proc = subprocess.Popen([tools[program]] + words[1:], cwd=folder, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=log)
        out = reader(proc.stdout.fileno())
        problem = None
        for n, (direction, text) in enumerate(steps, 1):
            if direction == ">":
                proc.stdin.write(text.encode("latin-1") + b"\n")
                proc.stdin.flush()
                continue
            got = out.line()
            if got is None:
                problem = "line %d: wanted %r, the worker wrote nothing more" % (n, text)
                break
            if SECONDS.sub("S", got) != SECONDS.sub("S", text):
                problem = "line %d: wanted %r, got %r" % (n, text, got)
                break
        proc.stdin.close()
        rest = out.rest()
        code = proc.wait(timeout=WAIT)
        if problem is None and rest:
            problem = "more replies than the example shows: %r" % rest[:200]
        if problem is None and code != 0:
            problem = "exit code %d" % code
        if problem:
            with open(log_path, "rb") as f:
                tail = f.read().decode("utf-8", "replace").splitlines()[-15:]
            return "%s: %s\n  standard error ends:\n    %s" % (" ".join(words), problem, "\n    ".join(tail))
    return None


def main():
    if len(sys.argv) not in (6, 8):
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    page_path, lm, lm_model, dit, dit_models = (os.path.abspath(a) for a in sys.argv[1:6])
    tools = {"velotune-lm": lm, "lm_model": lm_model, "velotune-dit": dit, "dit_models": dit_models}
    claims = CLAIMS
    if len(sys.argv) == 8:
        tools["velotune-dit@userland"] = [os.path.abspath(a) for a in sys.argv[6:8]]
        tools["velotune-lm@userland"] = [os.path.abspath(sys.argv[6]),
                                         os.path.join(os.path.dirname(os.path.abspath(sys.argv[7])), "..", "lm",
                                                      "velotune-lm")]
        tools["velotune-lm@copy"] = tools["velotune-lm@userland"][1:]
        claims = CLAIMS + VULKAN_CLAIMS
    with open(page_path, encoding="utf-8") as f:
        exchanges = blocks(f.read())
    programs = sorted(w[0] for w, _ in exchanges)
    if programs != ["velotune-dit", "velotune-lm"]:
        print("FAIL: %s should hold one example exchange of each worker, not %r" % (page_path, programs))
        return 1
    failures = [p for p in (replay(w, s, tools) for w, s in exchanges) if p]
    pages = {}
    for name in ("PROTOCOL.md", "README.md"):
        with open(os.path.join(os.path.dirname(page_path), name), encoding="utf-8") as f:
            pages[name] = f.read()
    failures += [p for p in (check_claim(c, pages, tools) for c in claims) if p]
    if os.name == "posix":
        failures += check_signals(pages["PROTOCOL.md"], tools)
    if len(sys.argv) == 8:
        # The build folder holds vulkan-root/run-on-userland.
        build = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[6])))
        failures += check_userland_commands(pages["README.md"], build, tools)
    for p in failures:
        print("FAIL: " + p)
    if failures:
        return 1
    print("ok: %d exchanges replayed, %d claims checked" % (len(exchanges), len(claims)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
