#!/usr/bin/env python3
"""The library's #include picture: edges between folders and files, checked
against the layers (include/ at the bottom, platform/ beneath every folder,
diagnostics/ knowing no object, blocks/ -> image/ -> animation/, allocator/
the front door) and for circles between files.

    tools/check_includes.py [--edges] [source root]

Prints the folder-to-folder edges with their counts, then every breach; the
exit status is 1 when there is one.
"""
import os
import re
import sys

FOLDERS = ["include", "platform", "diagnostics", "blocks", "image", "animation", "allocator"]
# Which folders each folder may include from, besides itself.
ALLOWED = {
    "include": set(),
    "platform": {"include"},
    "diagnostics": {"include", "platform"},
    "blocks": {"include", "platform", "diagnostics"},
    "image": {"include", "platform", "diagnostics", "blocks"},
    # The image buffer's class is in include/; image/ itself is its internals.
    "animation": {"include", "platform", "diagnostics", "blocks"},
    "allocator": {"include", "platform", "diagnostics", "blocks", "image", "animation"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".h", ".cpp")


def folder_of(path):
    return path.split("/", 1)[0]


def library_files(root):
    files = []
    for folder in FOLDERS:
        for base, _, names in os.walk(os.path.join(root, folder)):
            for name in names:
                if name.endswith(SOURCES):
                    files.append(os.path.relpath(os.path.join(base, name), root).replace(os.sep, "/"))
    return sorted(files)


def resolve(root, including, target):
    """The included file relative to the root, searched as the compiler does:
    beside the including file, then from the root, then in include/."""
    here = os.path.dirname(including)
    for candidate in (os.path.join(here, target), target, os.path.join("include", target)):
        normal = os.path.normpath(candidate).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, normal)):
            return normal
    return None


def find_cycle(graph):
    """One circle between files as a list of files, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main(argv):
    show_edges = "--edges" in argv
    args = [a for a in argv if not a.startswith("--")]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    graph = {}
    folder_edges = {}
    breaches = []
    for path in library_files(root):
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        graph.setdefault(path, set())
        for target in INCLUDE.findall(text):
            resolved = resolve(root, path, target)
            if resolved is None:
                continue  # generated headers (the version header)
            graph[path].add(resolved)
            if show_edges:
                print(f"  {path} -> {resolved}")
            src, dst = folder_of(path), folder_of(resolved)
            if src == dst:
                continue
            folder_edges[(src, dst)] = folder_edges.get((src, dst), 0) + 1
            if dst not in ALLOWED[src]:
                breaches.append(f"{path} includes {resolved}: {src}/ -> {dst}/ goes against the layers")
            if target.startswith("."):
                breaches.append(f"{path} includes \"{target}\": name it from the source root")

    print("folder edges (includes):")
    for (src, dst), n in sorted(folder_edges.items(), key=lambda e: (FOLDERS.index(e[0][0]), FOLDERS.index(e[0][1]))):
        print(f"  {src:12} -> {dst:12} {n}")
    cycle = find_cycle(graph)
    if cycle:
        breaches.append("circle: " + " -> ".join(cycle))
    for b in breaches:
        print("BREACH", b)
    print(f"{len(graph)} files, {sum(len(v) for v in graph.values())} edges, "
          f"{len(breaches)} breaches")
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
