#!/usr/bin/env python3
"""The library's #include picture: edges between folders and files, checked
against the layers (include/ at the bottom, platform/ beneath every folder,
diagnostics/ knowing no object, blocks/ -> image/ -> animation/, allocator/
the front door) and for circles between files. Two narrower rules: a folder
may reach some others only through the headers named in DOORS (animation/
sees image/ through image/frame_entry.h alone), and outside platform/ only
platform/'s own headers are included, never its posix/ or win32/ halves.
The POSIX sections are rooms (ROOMS): a room's header is included by its own
file, by the entry points (section.cpp) and by the few others named; the
test introspection by no library file, and its source is built into the
testable library alone (never listed in the shipped library's sources).

    tools/check_includes.py [--edges] [source root]
    tools/check_includes.py --self-test

Prints the folder-to-folder edges with their counts, then every breach; the
exit status is 1 when there is one. --self-test runs the check on small
trees, each with one breach, and fails unless every one is caught.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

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
# Where a folder may reach another only through some of its headers.
DOORS = {
    ("animation", "image"): {"image/frame_entry.h"},
}
# The OS halves of platform/, which only platform/ itself includes.
OS_HALVES = ("platform/posix/", "platform/win32/")
# The rooms of the POSIX sections, and who besides a room's own file and the
# entry points may include its header.
SECTION_ENTRY = "platform/posix/section.cpp"
ROOMS = {
    "platform/posix/section_pool_set.h": {"platform/posix/section_fork.cpp",
                                          "platform/posix/section_lookup.cpp"},
    "platform/posix/section_blocks.h": set(),
    "platform/posix/section_copy.h": {"platform/posix/section_fork.cpp"},
    # The process's one fork registration calls the hooks.
    "platform/posix/section_fork.h": {"platform/posix/fork.cpp"},
}
# Test-only sources and their headers: the entry points may not reach them
# either, and the shipped library's source lists never name them.
TEST_ONLY = {"platform/posix/section_lookup.cpp": "platform/posix/section_lookup.h"}
SHIPPED_LISTS = re.compile(r"(?:set\s*\(|list\s*\(\s*APPEND\s+)(KRO_LIBRARY_SOURCES|KRO_PLATFORM_SOURCES)\b([^)]*)\)")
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


def own_source(header):
    return header[:-2] + ".cpp"


def room_breach(path, resolved):
    """Why path may not include resolved, or None."""
    test_only = set(TEST_ONLY.values())
    if resolved in test_only:
        if path != own_source(resolved):
            return f"{path} includes {resolved}: test introspection is the testable library's alone"
        return None
    allowed = ROOMS.get(resolved)
    if allowed is None or path in allowed or path in (SECTION_ENTRY, own_source(resolved)):
        return None
    others = ", ".join(sorted({SECTION_ENTRY} | allowed))
    return f"{path} includes {resolved}: a room of the sections, reached only from its own file and {others}"


def shipped_breaches(root):
    """Test-only sources named in the shipped library's source lists."""
    path = os.path.join(root, "CMakeLists.txt")
    if not os.path.isfile(path):
        return []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = []
    for name, body in SHIPPED_LISTS.findall(text):
        for source in TEST_ONLY:
            if source in body.split():
                found.append(f"CMakeLists.txt lists {source} in {name}: test introspection is built "
                             "into the testable library only")
    return found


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


# Each case: files of a small tree, and the words its breach's line must hold
# (None: a clean tree).
SELF_TEST_CASES = [
    ("clean", {"image/frame_entry.h": "", "animation/a.cpp": '#include "image/frame_entry.h"\n',
               "platform/os.h": '#include "platform/posix/os_posix.h"\n',
               "platform/posix/os_posix.h": ""}, None),
    ("layers", {"blocks/a.cpp": '#include "image/b.h"\n', "image/b.h": ""}, "goes against the layers"),
    ("door", {"image/frame_entry.h": "", "image/image_buffer.h": "",
              "animation/a.cpp": '#include "image/image_buffer.h"\n'}, "only through image/frame_entry.h"),
    ("os half", {"image/a.cpp": '#include "platform/posix/os_posix.h"\n',
                 "platform/posix/os_posix.h": ""}, "only platform/*.h"),
    ("circle", {"image/a.h": '#include "image/b.h"\n', "image/b.h": '#include "image/a.h"\n'},
     "circle:"),
    ("rooms", {"platform/posix/section.cpp": '#include "platform/posix/section_blocks.h"\n'
                                             '#include "platform/posix/section_copy.h"\n',
               "platform/posix/section_blocks.h": "", "platform/posix/section_copy.h": "",
               "platform/posix/section_blocks.cpp": '#include "platform/posix/section_blocks.h"\n',
               "platform/posix/section_fork.cpp": '#include "platform/posix/section_copy.h"\n',
               "platform/posix/section_lookup.h": "",
               "platform/posix/section_lookup.cpp": '#include "platform/posix/section_lookup.h"\n',
               "CMakeLists.txt": "set(KRO_PLATFORM_SOURCES\n    platform/posix/section.cpp)\n"
                                 "add_library(T STATIC platform/posix/section_lookup.cpp)\n"}, None),
    ("room", {"platform/posix/section_copy.cpp": '#include "platform/posix/section_blocks.h"\n',
              "platform/posix/section_blocks.h": ""}, "a room of the sections"),
    ("introspection", {"platform/posix/section.cpp": '#include "platform/posix/section_lookup.h"\n',
                       "platform/posix/section_lookup.h": ""}, "testable library's alone"),
    ("shipped", {"platform/posix/section_lookup.cpp": "",
                 "CMakeLists.txt": "list(APPEND KRO_PLATFORM_SOURCES platform/posix/section_lookup.cpp)\n"},
     "into the testable library only"),
]


def self_test():
    failures = 0
    for name, files, expected in SELF_TEST_CASES:
        root = tempfile.mkdtemp(prefix="check-includes-")
        try:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            run = subprocess.run([sys.executable, os.path.abspath(__file__), root],
                                 capture_output=True, text=True)
            breaches = [l for l in run.stdout.splitlines() if l.startswith("BREACH")]
            if expected is None:
                ok = run.returncode == 0 and not breaches
            else:
                ok = run.returncode == 1 and len(breaches) == 1 and expected in breaches[0]
            print(f"{'ok  ' if ok else 'FAIL'} {name}: exit {run.returncode}, {breaches}")
            failures += not ok
        finally:
            shutil.rmtree(root)
    print(f"{len(SELF_TEST_CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


def main(argv):
    if "--self-test" in argv:
        return self_test()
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
            room = room_breach(path, resolved)
            if room:
                breaches.append(room)
            src, dst = folder_of(path), folder_of(resolved)
            if src == dst:
                continue
            folder_edges[(src, dst)] = folder_edges.get((src, dst), 0) + 1
            door = DOORS.get((src, dst))
            if door is not None:
                if resolved not in door:
                    breaches.append(f"{path} includes {resolved}: {src}/ reaches {dst}/ only "
                                    f"through {', '.join(sorted(door))}")
            elif dst not in ALLOWED[src]:
                breaches.append(f"{path} includes {resolved}: {src}/ -> {dst}/ goes against the layers")
            if src != "platform" and resolved.startswith(OS_HALVES):
                breaches.append(f"{path} includes {resolved}: outside platform/ only "
                                "platform/*.h is included")
            if target.startswith("."):
                breaches.append(f"{path} includes \"{target}\": name it from the source root")

    print("folder edges (includes):")
    for (src, dst), n in sorted(folder_edges.items(), key=lambda e: (FOLDERS.index(e[0][0]), FOLDERS.index(e[0][1]))):
        print(f"  {src:12} -> {dst:12} {n}")
    breaches.extend(shipped_breaches(root))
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
