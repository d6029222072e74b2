#!/usr/bin/env python3
"""Folder-level include graph of variant/src.

Every quoted #include of a source file is resolved the way the compiler does
(next to the including file first, then from variant/src) and counted as an
edge from the including file's folder to the included file's folder.  The
script prints the edges (with the number of includes behind each and one
example) and fails when the folders form a cycle, naming the folders of each
cycle and the includes that close it, or when an algo family includes another
family's headers without declaring its library in variant/CMakeLists.txt
(set(RV_FAMILY_USES_<family> rv_algo_<other> ...)), or when a folder
includes one of a layer above its own.  The layers, from the bottom:

  base; base/http and external; the rooms of readdata (readdata/io: byte
  streams and handles; readdata/interval; readdata/index: the genome
  indexes; readdata/bam: BAM, its index and the CRAM hooks;
  readdata/fasta; readdata/vcf); readdata (reads, read headers, filters,
  caches); readdata/cram; algo/frame (the
  algo interfaces, options, help, part files and merges, model files, which
  every family links as rv_algo); algo/callbase (the variant caller base:
  VariantCallAlgo, its output, the annotation framework, allele-count
  models and the variant record getter); the algo families (algo/<family>);
  driver.

Families include each other only as declared, and without a cycle.  The
declared edges between families are meant: a caller family builds on the
shared engines (assembler, hapcall, annotator), Razed and Realigner on the
read writer (rewrite), TNfocus on the SV and filter families, and TNfilter
reads the orientation model's tables; the variant record getter that
TNfilter and the variant models both read sits in the caller base, so
TNfilter needs nothing of the model family.

  scripts/include_graph.py [--root DIR] [--quiet] [--dot] [--cmake FILE] [--self-test]
"""
import argparse
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCES = ('.h', '.hpp', '.cpp', '.cc', '.c', '.inc')


def strip_comments(text):
    # Block comments only: a line comment cannot hide a directive that starts
    # its own line, and a commented-out include in a block must not count.
    return re.sub(r'/\*.*?\*/', lambda m: '\n' * m.group(0).count('\n'), text, flags=re.S)


def scan(root):
    """Edges: {from folder: {to folder: [(file, include), ...]}}."""
    edges = defaultdict(lambda: defaultdict(list))
    folders = set()
    unresolved = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(dirpath, name)
            src_dir = os.path.relpath(dirpath, root)
            src_dir = '' if src_dir == '.' else src_dir
            folders.add(src_dir)
            with open(path, encoding='utf-8', errors='replace') as f:
                text = strip_comments(f.read())
            for inc in INCLUDE.findall(text):
                target = None
                for base in (dirpath, root):
                    cand = os.path.normpath(os.path.join(base, inc))
                    if os.path.isfile(cand):
                        target = cand
                        break
                if target is None:
                    unresolved.append((os.path.relpath(path, root), inc))
                    continue
                rel = os.path.relpath(target, root)
                if rel.startswith('..'):
                    continue
                dst_dir = os.path.dirname(rel)
                if dst_dir != src_dir:
                    edges[src_dir][dst_dir].append((os.path.relpath(path, root), inc))
    return folders, edges, unresolved


def cycles(folders, edges):
    """Strongly connected components with more than one folder (Tarjan)."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    out = []
    counter = [0]

    def visit(v):
        # Iterative, so that a deep graph cannot exhaust Python's stack.
        work = [(v, iter(sorted(edges.get(v, {}))))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(edges.get(w, {})))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    comp.append(w)
                    if w == node:
                        break
                if len(comp) > 1:
                    out.append(sorted(comp))

    for v in sorted(folders | set(edges)):
        if v not in index:
            visit(v)
    return out


def self_test():
    """The cycle finder on small trees: one with a cycle of three folders
    closed by an include relative to the including file, one without."""
    import contextlib
    import io
    import shutil
    import tempfile

    def tree(files):
        root = tempfile.mkdtemp(prefix='include_graph.')
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w') as f:
                f.write(text)
        return root

    acyclic = {
        'base/a.h': '#pragma once\n',
        'io/b.h': '#include "base/a.h"\n',
        'algo/c.cpp': '#include "io/b.h"\n#include "base/a.h"\n/* #include "algo/x/d.h" */\n',
        'algo/x/d.h': '#include "../c.h"\n',
        'algo/c.h': '#include "io/b.h"\n',
    }
    cyclic = dict(acyclic)
    cyclic['io/b.h'] = '#include "base/a.h"\n#include "algo/x/d.h"\n'
    ok = True
    for files, want in ((acyclic, []), (cyclic, [['algo', 'algo/x', 'io']])):
        root = tree(files)
        try:
            folders, edges, unresolved = scan(root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        got = cycles(folders, edges)
        if got != want or unresolved:
            print(f'include_graph: self-test: cycles {got}, expected {want}; unresolved {unresolved}', file=sys.stderr)
            ok = False
    # A folder may include its own layer and those below, never one above.
    layered = {
        'base/a.h': '#pragma once\n',
        'readdata/r.h': '#include "base/a.h"\n',
        'algo/frame/f.h': '#include "readdata/r.h"\n',
        'algo/callbase/c.h': '#include "algo/frame/f.h"\n',
        'algo/x/d.h': '#include "algo/callbase/c.h"\n',
    }
    upward = dict(layered)
    upward['algo/frame/g.h'] = '#include "algo/callbase/c.h"\n'
    upward['base/b.h'] = '#include "readdata/r.h"\n'
    for files, want in ((layered, 0), (upward, 2)):
        root = tree(files)
        try:
            folders, edges, unresolved = scan(root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        with contextlib.redirect_stderr(io.StringIO()):
            got = check_layers(edges)
        if got != want:
            print(f'include_graph: self-test: {got} layer errors, expected {want}', file=sys.stderr)
            ok = False
    # A family that includes another must declare it; one that declares a
    # family it does not include only draws a warning.
    fam_edges = {'algo/x': {'algo/y': [('algo/x/a.cpp', 'algo/y/b.h')], 'algo': [('algo/x/a.cpp', 'algo/c.h')]}}
    for declared, want in (({'x': {'y'}}, 0), ({}, 1), ({'x': {'z'}}, 1), ({'x': {'y', 'z'}}, 0)):
        with contextlib.redirect_stderr(io.StringIO()):
            got = check_family_declarations(fam_edges, declared)
        if got != want:
            print(f'include_graph: self-test: {got} declaration errors for {declared}, expected {want}',
                  file=sys.stderr)
            ok = False
    return 0 if ok else 1


FAMILY_USES = re.compile(r'^\s*set\(\s*RV_FAMILY_USES_(\w+)\s+([^)]*)\)', re.M)


def family_declarations(cmake_file):
    """{family folder name: set of family folder names it declares}, from
    the set(RV_FAMILY_USES_<family> rv_algo_<other> ...) lines."""
    with open(cmake_file, encoding='utf-8') as f:
        text = re.sub(r'#[^\n]*', '', f.read())
    out = {}
    for family, libs in FAMILY_USES.findall(text):
        out.setdefault(family, set()).update(
            lib[len('rv_algo_'):] for lib in libs.split() if lib.startswith('rv_algo_'))
    return out


def check_family_declarations(edges, declared):
    """Errors for each algo family that includes another family's headers
    without declaring its library; warnings for declarations no include
    needs.  Returns the number of errors."""
    errors = 0
    used = {}
    for src, dsts in edges.items():
        parts = src.split('/')
        if len(parts) != 2 or parts[0] != 'algo' or parts[1] == 'frame':
            continue
        for dst in dsts:
            d = dst.split('/')
            if len(d) >= 2 and d[0] == 'algo' and d[1] != parts[1] and d[1] != 'frame':
                used.setdefault(parts[1], {}).setdefault(d[1], dsts[dst][0])
    for family in sorted(used):
        for other in sorted(used[family]):
            if other not in declared.get(family, set()):
                f, inc = used[family][other]
                print(f'include_graph: algo/{family} includes algo/{other} ({f}: "{inc}") '
                      f'but variant/CMakeLists.txt does not declare it: '
                      f'add rv_algo_{other} to RV_FAMILY_USES_{family}', file=sys.stderr)
                errors += 1
    for family in sorted(declared):
        for other in sorted(declared[family] - set(used.get(family, {}))):
            print(f'include_graph: warning: RV_FAMILY_USES_{family} declares rv_algo_{other}, '
                  f'which no file of algo/{family} includes', file=sys.stderr)
    return errors


LAYERS = (('base',), ('base/http', 'external'), ('readdata/io',), ('readdata/interval',),
          ('readdata/index',), ('readdata/bam',), ('readdata/fasta',), ('readdata/vcf',), ('readdata',), ('readdata/cram',), ('algo/frame',),
          ('algo/callbase',), ('algo/*',), ('driver',))


def layer_of(folder):
    """Index of the folder's layer (a sub-folder belongs to the deepest layer
    named for it or its parents), or None for a folder outside the layers."""
    best = None
    for i, names in enumerate(LAYERS):
        for name in names:
            if name.endswith('/*'):
                hit = folder.startswith(name[:-1]) and folder.count('/') >= 1
                length = len(name) - 1
            else:
                hit = folder == name or folder.startswith(name + '/')
                length = len(name)
            if hit and (best is None or length > best[1]):
                best = (i, length)
    return None if best is None else best[0]


def check_layers(edges):
    """Errors for each include of a folder in a layer above the includer's."""
    errors = 0
    for src in sorted(edges):
        a = layer_of(src)
        for dst in sorted(edges[src]):
            b = layer_of(dst)
            if a is None or b is None or b <= a:
                continue
            f, inc = edges[src][dst][0]
            print(f'include_graph: {label(src)} includes {label(dst)}, a layer above it ({f}: "{inc}")',
                  file=sys.stderr)
            errors += 1
    return errors


def label(folder):
    return folder or '.'


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--root', default=os.path.join(top, 'variant', 'src'))
    ap.add_argument('--quiet', action='store_true', help='print only cycles and errors')
    ap.add_argument('--dot', action='store_true', help='print the graph in Graphviz dot')
    ap.add_argument('--cmake', default=os.path.join(top, 'variant', 'CMakeLists.txt'),
                    help='the file whose RV_FAMILY_USES_<family> lines must name the families each includes')
    ap.add_argument('--self-test', action='store_true', help='check the checks on made-up trees')
    args = ap.parse_args()
    if args.self_test:
        return self_test()
    if not os.path.isdir(args.root):
        print(f'include_graph: {args.root}: no such folder', file=sys.stderr)
        return 2

    folders, edges, unresolved = scan(args.root)
    if args.dot:
        print('digraph includes {')
        for src in sorted(edges):
            for dst in sorted(edges[src]):
                print(f'  "{label(src)}" -> "{label(dst)}" [label={len(edges[src][dst])}];')
        print('}')
    elif not args.quiet:
        for src in sorted(edges):
            for dst in sorted(edges[src]):
                uses = edges[src][dst]
                f, inc = uses[0]
                print(f'{label(src)} -> {label(dst)}  ({len(uses)}; e.g. {f}: "{inc}")')

    status = 0
    # The compiler finds these elsewhere (system or generated headers); they
    # cannot close a cycle between our folders.
    for f, inc in unresolved:
        print(f'include_graph: warning: {f}: "{inc}" names no file under {args.root}', file=sys.stderr)
    if args.cmake and os.path.isfile(args.cmake):
        if check_family_declarations(edges, family_declarations(args.cmake)):
            status = 1
    if check_layers(edges):
        status = 1
    for comp in cycles(folders, edges):
        status = 1
        members = set(comp)
        print(f'include_graph: cycle between folders: {", ".join(label(c) for c in comp)}', file=sys.stderr)
        for src in comp:
            for dst in sorted(edges[src]):
                if dst in members:
                    for f, inc in edges[src][dst]:
                        print(f'  {label(src)} -> {label(dst)}: {f} includes "{inc}"', file=sys.stderr)
    return status


if __name__ == '__main__':
    sys.exit(main())
