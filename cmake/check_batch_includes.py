#!/usr/bin/env python3
"""Finds the sources that compile only inside their unity batch.

In a unity build every source of a batch sees the headers that the sources before it included
(in a fuzz-replay batch, those of every source of the batch), so a source that forgets an include
still builds there, and breaks the builds that compile it alone (the dev and tsan presets).
Compiling every source alone would double the CI build, so this check first narrows the sources
down: a source is a suspect when it names something that a project header defines, and that
header is reached through the batch only, not through the source's own includes. Each suspect is
then compiled alone, with the batch's own compile command and -fsyntax-only; a suspect that fails
is reported with the compiler's errors, and the check fails.

Definitions are read from the project's headers as text: classes, structs, unions and enums with a
body (a forward declaration does not make a type complete), their enumerators, aliases, macros,
declarations made by a macro call such as DECLARE(Name), and functions. Member accesses (x.name,
p->name) are not counted as uses.

Usage: check_batch_includes.py <compile_commands.json> <source root> [jobs]
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
QUOTE_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
ANGLE_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>", re.M)
KEYWORDS = {"final", "class", "struct", "union", "enum", "alignas", "public", "private", "protected"}
# Words that never name something a project header defines.
NOT_NAMES = set("""alignas alignof and asm auto bool break case catch char char16_t char32_t char8_t
const consteval constexpr constinit const_cast continue decltype default delete do double
dynamic_cast else enum explicit export extern false float for friend goto if inline int long
mutable namespace noexcept nullptr operator override private protected public register
reinterpret_cast requires return short signed sizeof static static_assert static_cast struct
switch template this thread_local throw true try typedef typeid typename union unsigned using
virtual void volatile wchar_t while final std boost testing""".split())


def strip_comments_and_strings(text):
    """Blanks comments, string and character literals, keeping line structure."""
    pattern = re.compile(
        r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)

    def blank(match):
        return re.sub(r"[^\n]", " ", match.group(0))

    return pattern.sub(blank, text)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as handle:
        return handle.read()


class Project:
    def __init__(self, root, include_dirs):
        self.root = os.path.realpath(root)
        self.include_dirs = [d for d in include_dirs if self.inside(d)]
        self.includes_of = {}
        self.defined_in = {}
        self.declared_in = {}
        self.words_in = {}

    def inside(self, path):
        path = os.path.realpath(path)
        return path == self.root or path.startswith(self.root + os.sep)

    def resolve(self, including, name, quoted):
        candidates = [os.path.dirname(including)] if quoted else []
        for directory in candidates + self.include_dirs:
            path = os.path.join(directory, name)
            if os.path.isfile(path):
                return os.path.realpath(path)
        return None

    def direct_includes(self, path):
        if path not in self.includes_of:
            text = read(path)
            found = []
            for pattern, quoted in ((QUOTE_INCLUDE, True), (ANGLE_INCLUDE, False)):
                for name in pattern.findall(text):
                    resolved = self.resolve(path, name, quoted)
                    if resolved and self.inside(resolved):
                        found.append(resolved)
            self.includes_of[path] = found
        return self.includes_of[path]

    def closure(self, source):
        """Every project header that the source reaches through its own includes."""
        seen = set()
        todo = list(self.direct_includes(source))
        while todo:
            header = todo.pop()
            if header in seen:
                continue
            seen.add(header)
            todo.extend(self.direct_includes(header))
        return seen

    def definitions(self, path):
        """A header's definitions; of a source, its types and macros only: the functions of a
        source are its own helpers."""
        if path not in self.defined_in:
            forward = set()
            text = strip_comments_and_strings(read(path))
            header = not path.endswith((".cpp", ".cc", ".cxx"))
            self.defined_in[path] = defined_names(text, forward, functions=header)
            self.declared_in[path] = forward
            self.words_in[path] = set(IDENT.findall(text))
        return self.defined_in[path]

    def words(self, path):
        self.definitions(path)
        return self.words_in[path]

    def declarations(self, path):
        self.definitions(path)
        return self.declared_in[path]


def namespace_scope_statements(text):
    """The heads of the statements at namespace scope (the text before each ';' or '{' whose
    enclosing braces all open a namespace or an extern block), with the body of each enum."""
    text = re.sub(r"^\s*#[^\n]*(?:\\\n[^\n]*)*", "", text, flags=re.M)
    heads = []
    stack = []  # for each open brace: is it a namespace's
    start = 0
    enum_start = None
    for index, char in enumerate(text):
        if char not in "{};":
            continue
        at_namespace_scope = all(stack)
        head = text[start:index]
        if char == "{":
            opens_namespace = bool(re.search(r"\b(?:namespace\b[\w:\s]*|extern\s*)$", head.strip()))
            if at_namespace_scope and not opens_namespace:
                heads.append((head, char))
                if re.search(r"\benum\b", head):
                    enum_start = (len(stack), index + 1)
            stack.append(opens_namespace)
        elif char == "}":
            if at_namespace_scope:
                heads.append((head, char))
            if stack:
                stack.pop()
            if enum_start and enum_start[0] == len(stack):
                heads.append(("enum-body " + text[enum_start[1]:index], char))
                enum_start = None
        elif at_namespace_scope:
            heads.append((head, char))
        start = index + 1
    return heads


def defined_names(text, forward=None, members=False, functions=True):
    """What a file defines at namespace scope: types with a body, enumerators, aliases, functions,
    declarations made by a macro call, and its macros. The types it only declares (class X;) are
    added to forward when that is given. With members, for the source's own names, the members it
    defines outside their class (Class::name) and the names it brings in (using ns::name) count too."""
    names = set(re.findall(r"^\s*#\s*define\s+(\w+)", text, re.M))
    for head, end in namespace_scope_statements(text):
        head = head.strip()
        # Macro calls that declare a name, one a line: DECLARE_SOMETHING(Name)
        names.update(re.findall(r"^\s*[A-Z][A-Z0-9_]*\(\s*(\w+)\s*[,)]", head, re.M))
        if head.startswith("enum-body "):
            for item in head[len("enum-body "):].split(","):
                word = IDENT.match(item.strip())
                if word:
                    names.add(word.group(0))
            continue
        kind = re.search(r"\b(?:class|struct|union|enum)\b([^;{}()]*)$", head)
        if kind:
            words = [w for w in IDENT.findall(kind.group(1).split(":")[0]) if w not in KEYWORDS]
            if words and end == "{":
                names.add(words[-1])
            elif words and forward is not None:
                forward.add(words[-1])
            continue
        alias = re.search(r"\busing\s+(\w+)\s*=", head) or re.search(r"\btypedef\b.*?(\w+)\s*$", head, re.S)
        if members and not alias:
            alias = re.search(r"\busing\s+(?:\w+::)+(\w+)\s*$", head)
        if alias:
            names.add(alias.group(1))
            continue
        # A function; a member's definition (Class::name) outside its class defines nothing new.
        if not functions:
            continue
        qualifier = r"(?:\w+::)*" if members else ""
        function = re.search(r"[\w>*&]\s+[*&]*" + qualifier + r"(\w+)\s*\(", head)
        if function:
            names.add(function.group(1))
    return names


def used_names(text):
    """Identifiers the source names itself, without member accesses."""
    return {m.group(1) for m in re.finditer(r"(?<![.\w>])(?<!->)([A-Za-z_]\w*)", text)}


def needs_definition(text, name):
    """Whether the source uses the type in a way that a forward declaration does not serve."""
    qualified = r"(?:\w+::)*" + name + r"\b"
    return bool(re.search(r"\b" + name + r"\s*(?:[({]|::)", text)
                or re.search(r"\b(?:new|sizeof|alignof|make_shared|make_unique)\s*[<(]\s*" + qualified, text))


def batch_sources(path):
    """The sources of a unity or fuzz-replay batch, in order, and whether the batch hoists their
    includes ahead of all of them."""
    text = read(path)
    sources = re.findall(r'^\s*#\s*include\s*"([^"]+\.(?:cpp|cc|cxx))"', text, re.M)
    return sources, "zibFuzzOne_" in text or "LLVMFuzzerTestOneInput" in text


def syntax_command(entry, source):
    """The batch's command for the source alone, without the shared precompiled header: the
    builds that compile sources one by one may not use one."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out, skip = [], 0
    for index, arg in enumerate(args):
        if skip:
            skip -= 1
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = 1
            continue
        # clang: -Xclang -include-pch -Xclang <pch> -Xclang -include -Xclang <header>; gcc: -include
        if arg == "-Xclang" and index + 1 < len(args) and args[index + 1] in ("-include-pch", "-include"):
            skip = 3
            continue
        if arg == "-include" and index + 1 < len(args) and args[index + 1].endswith("cmake_pch.hxx"):
            skip = 1
            continue
        if arg == "-Winvalid-pch":
            continue
        if arg in ("-c", "-MD", "-MMD") or arg == entry["file"]:
            continue
        out.append(arg)
    return out + ["-fsyntax-only", source]


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    commands = json.load(open(sys.argv[1]))
    root = sys.argv[2]
    jobs = int(sys.argv[3]) if len(sys.argv) > 3 else 2

    include_dirs = []
    for entry in commands:
        args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
        for i, arg in enumerate(args):
            value = None
            if arg in ("-I", "-isystem", "-iquote") and i + 1 < len(args):
                value = args[i + 1]
            elif arg.startswith("-I") and len(arg) > 2:
                value = arg[2:]
            if value and value not in include_dirs:
                include_dirs.append(os.path.join(entry["directory"], value))
    project = Project(root, include_dirs)

    suspects = []
    batches = 0
    for entry in commands:
        sources, hoisted = batch_sources(entry["file"])
        if not sources:
            continue
        batches += 1
        sources = [os.path.realpath(s) for s in sources]
        closures = [project.closure(s) for s in sources]
        for index, source in enumerate(sources):
            own = closures[index]
            reached = set()
            for other in range(len(sources) if hoisted else index):
                if other != index:
                    reached |= closures[other] | {sources[other]} - {source}
            hidden = reached - own - {source}
            if not hidden:
                continue
            # What the source's own headers name anywhere (a member, a parameter) serves it, except
            # a type they only declare: that serves pointers and references, not a use that needs
            # the whole type.
            defined = set().union(*(project.definitions(h) for h in own)) if own else set()
            declared = set().union(*(project.declarations(h) for h in own)) if own else set()
            declared -= defined
            named = set().union(*(project.words(h) for h in own)) if own else set()
            text = strip_comments_and_strings(read(source))
            wanted = used_names(text) - defined_names(text, members=True) - NOT_NAMES - (named - declared)
            wanted = {name for name in wanted if name not in declared or needs_definition(text, name)}
            if not wanted:
                continue
            hits = sorted(
                (name, os.path.relpath(header, project.root))
                for header in hidden for name in wanted & project.definitions(header))
            if hits:
                suspects.append((entry, source, hits))

    failures = []

    def check(item):
        entry, source, hits = item
        result = subprocess.run(syntax_command(entry, source), cwd=entry["directory"],
                                capture_output=True, text=True)
        return item, result

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for (entry, source, hits), result in pool.map(check, suspects):
            if result.returncode != 0:
                failures.append((source, hits, result.stderr))

    print(f"{batches} batches, {len(suspects)} sources compiled alone, {len(failures)} failed")
    for source, hits, errors in failures:
        names = ", ".join(f"{name} ({header})" for name, header in hits[:6])
        print(f"\n{os.path.relpath(source, project.root)} compiles only in its unity batch;"
              f" it names {names} without including the header:\n{errors}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
