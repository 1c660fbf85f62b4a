#!/usr/bin/env python3
"""Sorts a target's sources into combined ("unity") groups that cannot meet each other's names.

Usage: unity_groups.py GROUP_SIZE SOURCE...
Prints one line per source: "<group number>\t<path>", or "-\t<path>" for a source compiled on its
own.

Two sources compiled as one file see everything the earlier one declared. So a source takes part
only when, outside comments and literals, it declares nothing at file scope but named namespaces,
defines no macro and includes nothing but headers; and two sources share a group only when no name
one keeps to itself can be reached from the other:
- their outermost namespaces differ and neither encloses the other (names of `quillora::llm` are
  seen unqualified from `quillora::llm::openai`);
- neither names the other's namespace (`llm::`, `using namespace llm`, an alias to it), since a
  qualified name reaches into that namespace's anonymous part too.
"""
import re
import sys

TOKEN = re.compile(
    r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>R"(?P<delim>[^(\s]{0,16})\((?:.|\n)*?\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<char>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<number>\.?[0-9](?:[0-9A-Za-z_.']|[eEpP][+-])*)
  | (?P<name>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<scope>::)
  | (?P<punct>.)
    """,
    re.VERBOSE | re.DOTALL,
)
DIRECTIVE = re.compile(r"^[ \t]*#[ \t]*(\w+)(.*(?:\\\n.*)*)", re.MULTILINE)
HEADER = re.compile(r"""[ \t]*(?:"[^"]*\.(?:h|hh|hpp|hxx)"|<[^>]*\.(?:h|hh|hpp|hxx)>|<[A-Za-z0-9_/]+>)""")


class Source:
    def __init__(self, path):
        self.path = path
        self.alone = False
        self.namespaces = set()  # outermost named namespaces ("quillora::llm")
        self.mentions = set()  # names used as namespaces or classes (`x::`, `using namespace x`)
        self.aliases = {}  # namespace aliases at file scope ("fs": "std::filesystem")


def tokens(text):
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("space", "comment"):
            continue
        yield kind, m.group()


def examine(path):
    src = Source(path)
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()

    def directive(m):
        word, rest = m.group(1), m.group(2)
        if word == "define":
            src.alone = True
        elif word in ("include", "include_next", "import") and not HEADER.fullmatch(rest.split("//")[0].rstrip()):
            src.alone = True  # a source or a table of another kind, maybe not guarded
        return ""

    text = DIRECTIVE.sub(directive, text)
    if src.alone:
        return src

    toks = list(tokens(text))
    depth = 0  # braces open
    i = 0
    n = len(toks)

    def qualified_name(j):
        parts = []
        while j < n and (toks[j][0] == "name" or toks[j] == ("scope", "::")):
            if toks[j][0] == "name":
                parts.append(toks[j][1])
            j += 1
        return parts, j

    while i < n:
        kind, t = toks[i]
        if kind == "name" and i + 1 < n and toks[i + 1] == ("scope", "::"):
            src.mentions.add(t)
        if kind == "name" and t == "namespace":
            # namespace a::b {  |  namespace {  |  namespace x = a::b;  |  using namespace a::b;
            parts, j = qualified_name(i + 1)
            if i > 0 and toks[i - 1] == ("name", "using"):
                if parts:
                    src.mentions.add(parts[-1])
                if depth == 0:
                    src.alone = True
                i = j
                continue
            if j < n and toks[j][1] == "=":
                target, k = qualified_name(j + 1)
                if target:
                    src.mentions.add(target[-1])
                if depth == 0:
                    # At file scope an alias may be declared again, to the same namespace only.
                    if len(parts) == 1 and target and k < n and toks[k][1] == ";":
                        src.aliases[parts[0]] = "::".join(target)
                    else:
                        src.alone = True
                i = k + 1 if k < n and toks[k][1] == ";" else k
                continue
            if j < n and toks[j][1] == "{":
                if depth == 0:
                    if not parts or (i > 0 and toks[i - 1] == ("name", "inline")):
                        src.alone = True  # an anonymous or inline namespace at file scope
                    else:
                        src.namespaces.add("::".join(parts))
                depth += 1
                i = j + 1
                continue
        if depth == 0:
            src.alone = True  # anything else at file scope: a declaration outside every namespace
        if t == "{":
            depth += 1
        elif t == "}":
            depth -= 1
            if depth < 0:
                break
        i += 1
    if depth != 0 or not src.namespaces:
        src.alone = True
    return src


def last(ns):
    return ns.rsplit("::", 1)[-1]


def conflict(a, b):
    if any(b.aliases.get(name, target) != target for name, target in a.aliases.items()):
        return True
    for x in a.namespaces:
        for y in b.namespaces:
            if x == y or x.startswith(y + "::") or y.startswith(x + "::"):
                return True
    if any(last(y) in a.mentions for y in b.namespaces):
        return True
    if any(last(x) in b.mentions for x in a.namespaces):
        return True
    return False


def main():
    size = int(sys.argv[1])
    sources = [examine(p) for p in sorted(set(sys.argv[2:]))]
    groups = []
    for s in sources:
        if s.alone:
            continue
        for g in groups:
            if len(g) < size and not any(conflict(s, o) for o in g):
                g.append(s)
                break
        else:
            groups.append([s])
    number = {}
    kept = [g for g in groups if len(g) > 1]
    for k, g in enumerate(kept):
        for s in g:
            number[s.path] = k
    for s in sources:
        print(f"{number.get(s.path, '-')}\t{s.path}")


if __name__ == "__main__":
    main()
