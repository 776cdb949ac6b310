"""An independent reading of an application's image declarations, straight over Python's ast.

    python3 reference_analysis.py APP_FILE

Prints the declarations as a JSON list of {"name", "tag", "base_image", "steps": [{"instruction",
"args", "options"}]}, in the order the analysis must find them. Written from the rules alone,
recursively and without sharing code with qm, so that the two can be compared on fixtures.
"""
import ast
import json
import os
import sys


def is_str(node):
    return isinstance(node, ast.Constant) and isinstance(node.value, str)


def options(keywords):
    out = {}
    for kw in keywords:
        if kw.arg == "options" and isinstance(kw.value, ast.Dict):
            for k, v in zip(kw.value.keys, kw.value.values):
                if k is not None and is_str(k) and is_str(v):
                    out[k.value] = v.value
    return out


def pick(call, pos, name):
    if len(call.args) > pos and is_str(call.args[pos]):
        return call.args[pos].value
    for kw in call.keywords:
        if kw.arg == name:
            return kw.value.value if is_str(kw.value) else None
    return None


def step(call, method):
    if method == "run":
        if call.args:
            src = call.args[0]
        else:
            src = next((k.value for k in call.keywords if k.arg == "commands"), None)
        if src is None:
            return None
        if is_str(src):
            cmds = [src.value]
        elif isinstance(src, ast.List):
            cmds = [e.value for e in src.elts if is_str(e)]
        else:
            return None
        return {"instruction": "RUN", "args": cmds, "options": options(call.keywords)}
    env = method == "env"
    a = pick(call, 0, "key" if env else "src")
    b = pick(call, 1, "value" if env else "dest")
    if a is None or b is None:
        return None
    word = {"env": "ENV", "add": "ADD", "copy": "COPY"}[method]
    return {"instruction": word, "args": [a, b], "options": {} if env else options(call.keywords)}


def chain(expr):
    steps = []
    node = expr
    while True:
        if not isinstance(node, ast.Call):
            return None
        f = node.func
        if isinstance(f, ast.Attribute):
            if f.attr not in ("run", "env", "add", "copy"):
                return None
            s = step(node, f.attr)
            if s is not None:
                steps.append(s)
            node = f.value
            continue
        if isinstance(f, ast.Name) and f.id == "Image":
            d = {"name": "default", "tag": "latest", "base_image": "quillmarsh/ubuntu-minimal"}
            for field, arg in zip(("name", "tag", "base_image"), node.args):
                if is_str(arg):
                    d[field] = arg.value
            for kw in node.keywords:
                if kw.arg in ("name", "tag", "base_image") and is_str(kw.value):
                    d[kw.arg] = kw.value.value
            d["steps"] = list(reversed(steps))
            return d
        return None


def parent(path):
    p = os.path.dirname(path.rstrip("/")) if path not in ("", "/") else None
    return p


def candidates(directory, module_path):
    joined = os.path.join(directory, module_path)
    return [joined + ".py", os.path.join(joined, "__init__.py")]


def existing(paths):
    return [p for p in paths if os.path.isfile(p)]


def collect(path, root, visited, out):
    key = os.path.realpath(path) if os.path.exists(path) else path
    if key in visited:
        return
    visited.add(key)
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
        tree = ast.parse(text)
    except (OSError, UnicodeDecodeError, SyntaxError, ValueError):
        return
    for st in tree.body:
        value = None
        if isinstance(st, ast.Assign):
            value = st.value
        elif isinstance(st, ast.AnnAssign):
            value = st.value
        if value is not None:
            d = chain(value)
            if d is not None:
                out.append(d)
    directory = os.path.dirname(path)
    targets = []
    for st in tree.body:
        if isinstance(st, ast.Import):
            for a in st.names:
                targets += existing(candidates(root, a.name.replace(".", "/")))
        elif isinstance(st, ast.ImportFrom):
            if not st.level:
                if st.module:
                    targets += existing(candidates(root, st.module.replace(".", "/")))
                continue
            base = directory
            for _ in range(st.level - 1):
                base = os.path.dirname(base)
            if st.module:
                targets += existing(candidates(base, st.module.replace(".", "/")))
            else:
                for a in st.names:
                    targets += existing(candidates(base, a.name))
    for t in targets:
        collect(t, root, visited, out)


def main():
    app = sys.argv[1]
    out = []
    collect(app, os.path.dirname(app), set(), out)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    sys.setrecursionlimit(100000)
    main()
