#!/usr/bin/env python3
"""Every user message is built with format_error (base/error.h).

Fails on a throw of RuntimeError, InvalidArgument, InputError or Exception
whose message is built from a raw string: a string literal, or a `+`
concatenation, anywhere in the argument but inside a format_error call
(or a named_error call, its name-prefixed form).  A throw that passes on a
message held in a variable (built by format_error where it was made, or an
exception's own text) passes.  Also fails on a format of format_error,
error_format, print_error, named_error or print_named_error that ends in a
line feed: whatever prints a message ends its line.  base/error.* is exempt.
In the algos (variant/src/algo), also fails on a message printed with
fprintf(stderr, ...) whose format starts with the name prefix by hand ("%s: "
or "Warning: %s: "): print_named_warning or print_tagged_warning
(base/named_warning.h) prefix it.

  scripts/error_messages.py [--root DIR] [--self-test]
"""
import argparse
import os
import re
import sys

THROW = re.compile(r'\bthrow\s+(RuntimeError|InvalidArgument|InputError|Exception)\s*\(')
FORMAT_CALL = re.compile(r'\b(format_error|error_format|print_error|named_error|print_named_error|'
                         r'print_named_warning|print_tagged_warning)\s*\(')
# The calls whose format follows a first argument, the name they prefix.
NAMED_CALLS = ('named_error', 'print_named_error', 'print_named_warning', 'print_tagged_warning')
# A message on standard error with the name prefix written by hand.
HAND_PREFIXED = re.compile(r'\bfprintf\s*\(\s*stderr\s*,\s*"(Warning: )?%s: ')
LITERALS = re.compile(r'\s*"((?:[^"\\]|\\.)*)"')
SOURCES = ('.h', '.cpp')


def strip_comments(text):
    """Comments blanked (line breaks kept), string and character literals
    left as they are."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c in '"\'':
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append('\n' * text.count('\n', i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def closing(text, start):
    """Index of the parenthesis closing the one just before start."""
    depth = 1
    i = start
    while i < len(text):
        c = text[i]
        if c in '"\'':
            j = i + 1
            while text[j] != c:
                j += 2 if text[j] == '\\' else 1
            i = j
        elif c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return len(text)


def after_first_argument(code, start):
    """Index just after the comma that ends the first argument of the call
    whose parenthesis is just before start (start when there is none)."""
    depth = 0
    for i in range(start, len(code)):
        c = code[i]
        if c in '([{':
            depth += 1
        elif c in ')]}':
            if depth == 0:
                return start
            depth -= 1
        elif c == ',' and depth == 0:
            return i + 1
    return start


def raw_message(arg):
    """True when the message argument is built from a raw string outside a
    format_error call."""
    # Remove every format_error(...) call, then look at what is left.
    rest = arg
    while True:
        m = FORMAT_CALL.search(rest)
        if m is None:
            break
        end = closing(rest, m.end())
        rest = rest[:m.start()] + 'M' + rest[end + 1:]
    # Parenthesised sub-expressions (calls) may take strings of their own.
    flat = ''
    depth = 0
    i = 0
    while i < len(rest):
        c = rest[i]
        if c in '"\'':
            j = i + 1
            while rest[j] != c:
                j += 2 if rest[j] == '\\' else 1
            if depth == 0:
                flat += rest[i:j + 1]
            i = j + 1
            continue
        if c == '(':
            depth += 1
        elif c == ')':
            depth -= 1
        elif depth == 0:
            flat += c
        i += 1
    return '"' in flat or '+' in flat


def mask_literals(text):
    """The text with the inside of every string and character literal
    blanked (same length), so that searches see only code."""
    out = list(text)
    i = 0
    while i < len(text):
        c = text[i]
        if c in '"\'':
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            for k in range(i + 1, min(j, len(text))):
                if out[k] != '\n':
                    out[k] = ' '
            i = j + 1
        else:
            i += 1
    return ''.join(out)


def check_text(text, algo=False):
    """[(line, problem)] of one source text; algo: a source of the algos."""
    text = strip_comments(text)
    code = mask_literals(text)
    found = []
    if algo:
        for m in HAND_PREFIXED.finditer(text):
            if code[m.start():m.start() + 7] != text[m.start():m.start() + 7]:
                continue  # inside a string literal
            found.append((text.count('\n', 0, m.start()) + 1,
                          'name prefix written by hand: print_named_warning (base/named_warning.h)'))
    for m in THROW.finditer(code):
        end = closing(text, m.end())
        if raw_message(text[m.end():end]):
            found.append((text.count('\n', 0, m.start()) + 1, f'{m.group(1)} built from a raw string'))
    for m in FORMAT_CALL.finditer(code):
        line_start = text.rfind('\n', 0, m.start()) + 1
        if text[line_start:m.start()].lstrip().startswith('#define'):
            continue
        pos = m.end()
        if m.group(1) in NAMED_CALLS:
            pos = after_first_argument(code, pos)
        last = None
        while True:
            lit = LITERALS.match(text, pos)
            if lit is None:
                break
            last = lit.group(1)
            pos = lit.end()
        if last is not None and re.search(r'(?<!\\)(\\\\)*\\n$', last):
            found.append((text.count('\n', 0, m.start()) + 1, f'{m.group(1)} format ends in a line feed'))
    return found


def scan(root):
    problems = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if rel in ('base/error.h', 'base/error.cpp'):
                continue
            with open(path, encoding='utf-8', errors='replace') as f:
                for line, what in check_text(f.read(), rel.startswith('algo' + os.sep)):
                    problems.append(f'{rel}:{line}: {what}')
    return problems


def self_test():
    cases = [
        ('throw RuntimeError("text");', 1),
        ('throw InvalidArgument(name + ": bad");', 1),
        ('throw InputError(std::string("x") + path);', 1),
        ('throw Exception(\n    name +\n    "split");', 1),
        ('throw RuntimeError(format_error("%s: bad", name.c_str()));', 0),
        ('throw InvalidArgument(format_error("a %s", f(x + 1, "y")));', 0),
        ('throw RuntimeError(msg);', 0),
        ('throw InputError(why(path, "x"));', 0),
        ('throw RuntimeError(std::string(format_error("a")) + more);', 1),
        ('// throw RuntimeError("in a comment");', 0),
        ('s = "throw RuntimeError(\\"in a string\\")";', 0),
        ('throw RuntimeError(format_error("ends\\n"));', 1),
        ('print_error("two " "pieces\\n", x);', 1),
        ('print_error("a backslash \\\\n", x);', 0),
        ('#define format_error(fmt, ...) impl(fmt)', 0),
        ('throw RuntimeError(named_error(name, "bad %s", f(x, "y")));', 0),
        ('throw RuntimeError(std::string(named_error(name, "a")) + more);', 1),
        ('throw RuntimeError(named_error(f(a, "b\\n"), "ends\\n"));', 1),
        ('print_named_error(name, "two " "pieces\\n", x);', 1),
        ('print_named_error(who("x\\n"), "fine %s", x);', 0),
        ('#define named_error(who, fmt, ...) format_error("%s: " fmt)', 0),
    ]
    algo_cases = [
        ('std::fprintf(stderr, "%s: unknown annotation %s\\n", name.c_str(), n.c_str());', 1),
        ('fprintf(stderr,\n        "Warning: %s: option %s is accepted but not used\\n", name.c_str(), o);', 1),
        ('std::fprintf(stderr, "Warning: read %s has no OQ\\n", qname);', 0),
        ('print_named_warning(name, "unknown annotation %s", n.c_str());', 0),
        ('print_tagged_warning(name, "ends\\n");', 1),
        ('s = "fprintf(stderr, \\"%s: in a string\\")";', 0),
    ]
    ok = True
    for text, want in algo_cases:
        got = len(check_text(text, True))
        if got != want:
            print(f'error_messages: self-test: {got} problems in algo text {text!r}, expected {want}', file=sys.stderr)
            ok = False
    for text, want in cases:
        got = len(check_text(text))
        if got != want:
            print(f'error_messages: self-test: {got} problems in {text!r}, expected {want}', file=sys.stderr)
            ok = False
    return 0 if ok else 1


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--root', default=os.path.join(top, 'variant', 'src'))
    ap.add_argument('--self-test', action='store_true')
    args = ap.parse_args()
    if args.self_test:
        return self_test()
    problems = scan(args.root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f'error_messages: {len(problems)} messages not built with format_error (base/error.h)', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
