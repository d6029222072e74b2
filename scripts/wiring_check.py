#!/usr/bin/env python3
"""Every function a product header declares is called, and every option
field is read, somewhere in the product.

Reads the sources under variant/src (comments and the inside of string and
character literals blanked) and fails on:

  - a function (free or member) declared at namespace or class scope in a
    header whose name occurs nowhere in the product but in declarations and
    definitions: no call, no address taken, no name passed as a callback;
  - an option field, a member an option row names (ALGO_FIELD or
    OPTION_FIELD), whose name occurs nowhere but in member declarations,
    option rows, assignments to it and copies into a field of the same name.

Names are matched by spelling, so overloads count as one function and a
virtual override is used when any call names it (through the base).
Constructors, destructors and operators are not checked.  Tests do not
count: an interface only a test calls is unwired unless it is listed in
scripts/wiring_exceptions.txt with its reason.  Each unwired name is printed with file:line.

  scripts/wiring_check.py [--root DIR] [--exceptions FILE] [--self-test]
"""
import argparse
import os
import re
import sys

SOURCES = ('.h', '.cpp')
HEADERS = ('.h',)



def load_exceptions(path):
    """{(kind, name): reason} from the exceptions file: a line
    "reason: <text>" gives the reason of the entries after it, an entry is
    "function <name>..." or "field <name>..." (one or more names of that
    kind); # starts a comment."""
    found = {}
    reason = None
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            if line.startswith('reason:'):
                reason = line[len('reason:'):].strip()
                continue
            words = line.split()
            if len(words) < 2 or words[0] not in ('function', 'field') or not reason:
                raise SystemExit(f'{path}:{number}: expected "function <name>..." or "field <name>..." after a reason')
            for name in words[1:]:
                if (words[0], name) in found:
                    raise SystemExit(f'{path}:{number}: {words[0]} {name} is listed twice')
                found[(words[0], name)] = reason
    return found


KEYWORDS = frozenset('''
    alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
    char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
    co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
    extern false float for friend goto if inline int long mutable namespace new noexcept not
    not_eq nullptr operator or or_eq private protected public register reinterpret_cast requires
    return short signed sizeof static static_assert static_cast struct switch template this
    thread_local throw true try typedef typeid typename union unsigned using virtual void
    volatile wchar_t while xor xor_eq override final
'''.split())
# Words that may stand before a declared name as (part of) its type.
TYPE_WORDS = frozenset('auto bool char char8_t char16_t char32_t double float int long short signed '
                       'unsigned void wchar_t const volatile constexpr consteval constinit inline static '
                       'virtual explicit extern friend mutable thread_local'.split())
# Words that make the name after them a use, never a declaration.
USE_WORDS = KEYWORDS - TYPE_WORDS

IDENT = re.compile(r'[A-Za-z_]\w*')
FIELD_ROW = re.compile(r'\b(?:ALGO_FIELD|OPTION_FIELD)\s*\(\s*[\w:<>]+\s*,\s*([\w.\[\]>-]+)\s*\)')
SCOPE_HEAD = re.compile(r'\b(class|struct|union|namespace|extern)\b')


LEXEME = re.compile(r"""//[^\n]*|/\*.*?(?:\*/|\Z)|(?<![\w])R"([^(\s]*)\(.*?\)\1"|"(?:[^"\\\n]|\\.)*"?|(?<![\w])'(?:[^'\\\n]|\\.)*'?""", re.S)


def blank(text):
    """Comments and the inside of literals blanked; same length and lines."""

    def wipe(m):
        t = m.group()
        if t.startswith('/'):
            return re.sub(r'[^\n]', ' ', t)
        body = re.sub(r'[^\n]', ' ', t[1:-1]) if len(t) > 1 else ''
        return t[0] + body + t[-1] if len(t) > 1 else t

    return LEXEME.sub(wipe, text)


def prev_token(code, i):
    """(token, start) of the token ending before index i."""
    j = i - 1
    while j >= 0 and code[j].isspace():
        j -= 1
    if j < 0:
        return '', 0
    if code[j].isalnum() or code[j] == '_':
        k = j
        while k > 0 and (code[k - 1].isalnum() or code[k - 1] == '_'):
            k -= 1
        return code[k:j + 1], k
    if j > 0 and code[j - 1:j + 1] in ('::', '->', '&&'):
        return code[j - 1:j + 1], j - 1
    return code[j], j


def next_char(code, i):
    """(character, index) of the first non-blank character from index i."""
    n = len(code)
    while i < n and code[i].isspace():
        i += 1
    return (code[i], i) if i < n else ('', n)


def skip_template_args(code, i):
    """Index after a template argument list starting at code[i] == '<', or i."""
    depth = 0
    j = i
    while j < len(code):
        c = code[j]
        if c == '<':
            depth += 1
        elif c == '>':
            depth -= 1
            if depth == 0:
                return j + 1
        elif c in ';{}=' or (c == '(' and depth == 0):
            return i
        j += 1
    return i


def name_start(code, start):
    """(prefix token, its start) before a name, past any qualification
    (A::B::name, ~name) and the template arguments of its qualifiers."""
    tok, at = prev_token(code, start)
    while tok == '::':
        t2, a2 = prev_token(code, at)
        if t2 == '>':
            # Skip back over a qualifier's template arguments.
            depth = 0
            k = a2
            while k >= 0:
                if code[k] == '>':
                    depth += 1
                elif code[k] == '<':
                    depth -= 1
                    if depth == 0:
                        break
                k -= 1
            t2, a2 = prev_token(code, k)
        if IDENT.fullmatch(t2 or '') and t2 not in USE_WORDS:
            tok, at = prev_token(code, a2)
        else:
            return t2, a2
    return tok, at


def declares(code, start, end):
    """True when the name at code[start:end] is being declared or defined
    (a type stands before it), false when it is used."""
    tok, at = name_start(code, start)
    if tok in ('*', '&', '&&'):
        # `Type* name` or `Type& name`: a declaration; `(&name`, `= *name`,
        # `a && name(...)`, `x * name(...)`: a use.
        t2, a2 = prev_token(code, at)
        if t2 == '>':
            return True
        if not IDENT.fullmatch(t2 or '') or t2 in USE_WORDS:
            return False
        if t2 in TYPE_WORDS:
            return True
        t3, _ = name_start(code, a2)
        return t3 in ('', ';', '{', '}', ':', ')', '>') or (bool(IDENT.fullmatch(t3)) and t3 not in USE_WORDS)
    if tok == '>':
        # std::vector<int> name; but not a > name)
        c, _ = next_char(code, end)
        return c in '(;={['
    return bool(IDENT.fullmatch(tok or '')) and tok not in USE_WORDS and tok != 'operator'


def line_of(lines_at, pos):
    """1-based line of pos, given the sorted offsets of line starts."""
    lo, hi = 0, len(lines_at)
    while lo < hi:
        mid = (lo + hi) // 2
        if lines_at[mid] <= pos:
            lo = mid + 1
        else:
            hi = mid
    return lo


class Source:
    def __init__(self, rel, text):
        self.rel = rel
        self.code = blank(text)
        self.lines_at = [0] + [m.end() for m in re.finditer('\n', self.code)]

    def line(self, pos):
        return line_of(self.lines_at, pos)


def scope_kinds(code):
    """For each '{' offset: True when it opens a class, namespace or extern
    block (where declarations stand), False for bodies and initialisers."""
    kinds = {}
    last = 0
    for m in re.finditer(r'[;{}]', code):
        if m.group() == '{':
            head = code[last:m.start()]
            # A preprocessor line is not part of the head.
            head = re.sub(r'^\s*#.*$', '', head, flags=re.M)
            kinds[m.start()] = bool(SCOPE_HEAD.search(head)) and not re.search(
                r'\)\s*(const|noexcept|override|final|mutable|->[^;{}]*|\s)*$', head) and '=' not in head
        last = m.end()
    return kinds


def header_functions(src, class_names):
    """[(name, position)] of functions declared at namespace or class scope."""
    code = src.code
    kinds = scope_kinds(code)
    found = []
    stack = []
    pos = 0
    for m in re.finditer(r'[{}]|([A-Za-z_]\w*)\s*(?=\()', code):
        if m.group() == '{':
            stack.append(kinds.get(m.start(), False))
            continue
        if m.group() == '}':
            if stack:
                stack.pop()
            continue
        if stack and not all(stack):
            continue
        name = m.group(1)
        if name in KEYWORDS or name in class_names or name.isupper():
            continue
        line_start = code.rfind('\n', 0, m.start()) + 1
        if code[line_start:m.start()].lstrip().startswith('#'):
            continue
        if re.match(r'\(\s*\)\s*const\b', code[m.end():m.end() + 40]) and stack:
            continue  # an observer: reports state, performs no step
        if declares(code, m.start(), m.start() + len(name)):
            found.append((name, m.start()))
    return found


def option_fields(src):
    """[(name, position)] of the fields option rows name."""
    return [(m.group(1).replace('->', '.').split('.')[-1].split('[')[0], m.start(1)) for m in FIELD_ROW.finditer(src.code)]


SETTINGS_STRUCT = re.compile(r'\b(?:struct|class)\s+(\w*(?:Param|Params|Options|Settings))\s*(?:final\s*)?(?::[^;{]*)?\{')


def settings_fields(src):
    """[(name, position)] of the data members of the option and settings
    structs (names ending in Param, Params, Options or Settings)."""
    code = src.code
    found = []
    for m in SETTINGS_STRUCT.finditer(code):
        depth = 1
        i = m.end()
        stmt_start = i
        parts = []
        while i < len(code) and depth > 0:
            c = code[i]
            if c == '{':
                if depth == 1:
                    parts.append(code[stmt_start:i])
                depth += 1
            elif c == '}':
                depth -= 1
                if depth == 1:
                    stmt_start = i + 1
            elif c == ';' and depth == 1:
                parts.append(code[stmt_start:i])
                stmt = ''.join(parts)
                parts = []
                decl = re.split(r'=', stmt, maxsplit=1)[0]
                decl = re.sub(r'\[[^\]]*\]', '', decl)
                words = decl.split()
                if (words and '(' not in decl and '#' not in decl and words[0] not in (
                        'using', 'typedef', 'friend', 'static', 'enum', 'struct', 'class', 'public:', 'private:')
                        and len(words) >= 2):
                    n = re.search(r'(\w+)\s*$', decl)
                    if n and n.group(1) not in KEYWORDS:
                        found.append((n.group(1), stmt_start + stmt.find(n.group(1))))
                stmt_start = i + 1
            i += 1
    return found


def field_use(code, start, end):
    """True when the field name at code[start:end] is read."""
    if declares(code, start, end):
        return False
    c, at = next_char(code, end)
    if c == '=' and code[at + 1:at + 2] != '=':
        return False  # assigned
    tok, pos = prev_token(code, start)
    # Skip the object expression before the name: a.b.name, p->name.
    while tok in ('.', '->'):
        t2, a2 = prev_token(code, pos)
        if t2 in (')', ']'):
            return True  # f().name: read of something computed, count it
        if IDENT.fullmatch(t2 or '') is None:
            break
        tok, pos = prev_token(code, a2)
    if tok in (',', '('):
        # Inside ALGO_FIELD(Class, a.b.name) the row names the field.
        head = code[max(0, pos - 200):pos + 1]
        if re.search(r'\b(ALGO_FIELD|OPTION_FIELD)\s*\([^()]*$', head):
            return False
    if tok == '.' and code[pos - 1:pos] in ('{', ',', ' ') and c == '=':
        return False  # designated initialiser
    name = code[start:end]
    # A copy into a field of the same name (x.name = y.name, name(o.name))
    # is not a read.
    if tok == '=':
        t2, a2 = prev_token(code, pos)
        if t2 == name:
            return False
    if tok in ('(', '{'):
        t2, a2 = prev_token(code, pos)
        if t2 == name:
            after, _ = next_char(code, end)
            if after in ')}':
                return False
    return True


def scan(root, exceptions):
    sources = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for fname in sorted(filenames):
            if fname.endswith(SOURCES):
                path = os.path.join(dirpath, fname)
                with open(path, encoding='utf-8', errors='replace') as f:
                    sources.append(Source(os.path.relpath(path, root), f.read()))
    class_names = set()
    for src in sources:
        class_names.update(re.findall(r'\b(?:class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)', src.code))
    functions = {}
    fields = {}
    for src in sources:
        if src.rel.endswith(HEADERS):
            for name, pos in header_functions(src, class_names):
                functions.setdefault(name, (src.rel, src.line(pos)))
        for name, pos in option_fields(src) + settings_fields(src):
            fields.setdefault(name, (src.rel, src.line(pos)))
    names = set(functions) | set(fields)
    if not names:
        return [], set()
    called = set()
    read = set()
    for src in sources:
        code = src.code
        for m in IDENT.finditer(code):
            name = m.group()
            if name not in names:
                continue
            if name in functions and name not in called and not declares(code, m.start(), m.end()):
                called.add(name)
            if name in fields and name not in read and field_use(code, m.start(), m.end()):
                read.add(name)
    problems = []
    used = set()
    for name, (rel, line) in sorted(functions.items(), key=lambda kv: kv[1]):
        if name in called:
            continue
        if ('function', name) in exceptions:
            used.add(('function', name))
            continue
        problems.append(f'{rel}:{line}: function {name} is declared but nothing in the product calls it')
    for name, (rel, line) in sorted(fields.items(), key=lambda kv: kv[1]):
        if name in read:
            continue
        if ('field', name) in exceptions:
            used.add(('field', name))
            continue
        problems.append(f'{rel}:{line}: option field {name} is set but nothing in the product reads it')
    return problems, used


def self_test():
    import shutil
    import tempfile

    files = {
        'a/lib.h': '''#pragma once
#include <string>
namespace ns {
struct Opt { int used_opt = 0; int lost_opt = 1; int copied_opt = 2; int cmp_opt = 3; };
class Engine {
  public:
    explicit Engine(int x);
    ~Engine();
    bool operator==(const Engine&) const;
    virtual void run() = 0;
    int called() const { int local(3); return local; }
    static std::string unusedMember(int x);
    void byPointer();
    template <class T> T templ(T t);
};
int freeUsed(int);
double freeUnused(double x);  // freeUnused(1) in a comment
void onlyInString();
void callback(int);
bool andCalled();
void excused();
}
''',
        'a/lib.cpp': '''#include "a/lib.h"
namespace ns {
std::string Engine::unusedMember(int x) { return std::string(x, 'a'); }
double freeUnused(double x) { return x; }
int freeUsed(int v) { return v + 1; }
void onlyInString() {}
void callback(int) {}
template <class T> T Engine::templ(T t) { return t; }
}
''',
        'a/use.cpp': '''#include "a/lib.h"
static const char* s = "onlyInString()";
void go(ns::Engine& e, ns::Opt& o, ns::Opt& p) {
    e.run();
    int n = e.called() + ns::freeUsed(2) + o.used_opt;
    auto f = &ns::Engine::byPointer;
    register_cb(ns::callback);
    if (n > 0 && ns::andCalled()) n = 0;
    e.templ<int>(n);
    o.lost_opt = 4;
    p.copied_opt = o.copied_opt;
    if (n > o.cmp_opt) n = 0;
}
static const OptionSpec rows[] = {
    optInt("used", nullptr, ALGO_FIELD(ns::Opt, used_opt)),
    optInt("lost", nullptr, ALGO_FIELD(ns::Opt, lost_opt)),
    optInt("copied", nullptr, OPTION_FIELD(ns::Opt, copied_opt)),
    optInt("cmp", nullptr, OPTION_FIELD(ns::Opt, cmp_opt)),
};
''',
    }
    want = {
        'function unusedMember', 'function freeUnused', 'function onlyInString', 'field lost_opt',
        'field copied_opt'
    }
    root = tempfile.mkdtemp(prefix='wiring_check.')
    try:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w') as f:
                f.write(text)
        problems, _ = scan(root, {('function', 'excused'): 'kept for tests'})
    finally:
        shutil.rmtree(root, ignore_errors=True)
    # The exceptions file: several names on one line share the reason above.
    listed = tempfile.NamedTemporaryFile('w', suffix='.txt', delete=False)
    try:
        listed.write('# note\nreason: kept for tests\nfunction a b  # trailing note\nfield c\n')
        listed.close()
        loaded = load_exceptions(listed.name)
    finally:
        os.unlink(listed.name)
    if loaded != {('function', 'a'): 'kept for tests', ('function', 'b'): 'kept for tests',
                  ('field', 'c'): 'kept for tests'}:
        print(f'wiring_check: self-test: exceptions read as {loaded}', file=sys.stderr)
        return 1
    got = set()
    for p in problems:
        m = re.search(r'(function|option field) (\w+)', p)
        got.add(m.group(1).replace('option ', '') + ' ' + m.group(2))
    if got != want:
        print(f'wiring_check: self-test: found {sorted(got)}, expected {sorted(want)}', file=sys.stderr)
        return 1
    return 0


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--root', default=os.path.join(top, 'variant', 'src'))
    ap.add_argument('--exceptions', default=os.path.join(top, 'scripts', 'wiring_exceptions.txt'))
    ap.add_argument('--self-test', action='store_true')
    args = ap.parse_args()
    if args.self_test:
        return self_test()
    exceptions = load_exceptions(args.exceptions)
    problems, used = scan(args.root, exceptions)
    for p in problems:
        print(p, file=sys.stderr)
    stale = sorted(set(exceptions) - used)
    for kind, name in stale:
        print(f'wiring_check: exception {kind} {name} is wired or gone: remove it from the list', file=sys.stderr)
    if problems or stale:
        if problems:
            print(f'wiring_check: {len(problems)} functions or option fields not wired into the product',
                  file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
