#!/usr/bin/python3
"""Include arrows between the file-pair modules of a src/ tree, checked against the layers.

A module is a file pair: dir/name.hpp with dir/name.cpp and dir/name_*.cpp parts and
dir/name_internal.hpp. Usage: check-layers.py [SRC_DIR] [--all] [--skip 'FROM->TO' ...]
prints upward arrows and loops; --all lists the arrows inside each loop; --skip leaves out the
arrows whose source module starts with FROM and whose target module starts with TO (either may
be empty), to see what remains once someone else has removed them."""
import os, re, sys, collections

args = sys.argv[1:]
skips = []
while '--skip' in args:
    i = args.index('--skip'); a, b = args[i + 1].split('->'); skips.append((a, b)); del args[i:i + 2]
root = next((a for a in args if not a.startswith('--')), os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src'))
show_all = '--all' in sys.argv

# Layers, bottom up. A module not named here is a service.
PRIMITIVES = {'error', 'log', 'util', 'config', 'config_toml', 'env_paths', 'process', 'process_lines', 'process_fork', 'version'}
# The JSON-RPC wire form and the API every handler is written against (params readers, lanes, extensions).
HANDLER_API = {'rpc/call', 'rpc/written_value', 'rpc/clip_params', 'rpc/request', 'rpc/reply', 'rpc/lanes', 'extension'}
PRIMITIVE_DIRS = {'util'}
STORE = {'db', 'db_pool', 'media', 'doc_text', 'zip_archive'}
STORE_DIRS = {'db', 'media'}
FRONT = {'stdio', 'boot', 'lib', 'main'}
FRONT_DIRS = {'serve', 'stdio'}
METHOD_TABLE_DIRS = {'rpc'}
NAMES = ['primitives', 'store and media tools', 'handler API', 'services', 'method table', 'front ends']

def layer(mod):
    top = mod.split('/')[0]
    if mod in PRIMITIVES or ('/' in mod and top in PRIMITIVE_DIRS): return 0
    if mod in STORE or ('/' in mod and top in STORE_DIRS): return 1
    if mod in HANDLER_API: return 2
    if mod in FRONT or ('/' in mod and top in FRONT_DIRS): return 5
    if '/' in mod and top in METHOD_TABLE_DIRS: return 4
    if mod == 'rpc': return 4
    return 3

files = []
for d, _, fs in os.walk(root):
    for f in fs:
        if f.endswith(('.hpp', '.cpp', '.h')):
            files.append(os.path.relpath(os.path.join(d, f), root))
fileset = set(files)
hdr_stems = set(os.path.splitext(f)[0] for f in files if f.endswith('.hpp') and not f.endswith('_internal.hpp'))

def module(f):
    stem = os.path.splitext(f)[0]
    if stem in hdr_stems: return stem
    d, b = os.path.split(stem)
    parts = b.split('_')
    for i in range(len(parts) - 1, 0, -1):
        p = os.path.join(d, '_'.join(parts[:i]))
        if p in hdr_stems: return p
    return stem

inc = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
medges = collections.defaultdict(set)
up = []
arrows = 0
for f in sorted(files):
    text = open(os.path.join(root, f), errors='replace').read()
    d = os.path.dirname(f)
    for m in inc.finditer(text):
        t = m.group(1)
        tt = next((c for c in (os.path.normpath(os.path.join(d, t)), os.path.normpath(t)) if c in fileset), None)
        if not tt: continue
        a, b = module(f), module(tt)
        if a == b: continue
        if any(a.startswith(x) and b.startswith(y) for x, y in skips): continue
        arrows += 1
        medges[a].add(b)
        if layer(b) > layer(a): up.append((f, tt, NAMES[layer(a)], NAMES[layer(b)]))

mods = sorted(set(module(f) for f in files))
sys.setrecursionlimit(100000)
idx, low, st, on, sccs, c = {}, {}, [], set(), [], [0]
def sc(v):
    idx[v] = low[v] = c[0]; c[0] += 1; st.append(v); on.add(v)
    for w in sorted(medges.get(v, ())):
        if w not in idx: sc(w); low[v] = min(low[v], low[w])
        elif w in on: low[v] = min(low[v], idx[w])
    if low[v] == idx[v]:
        comp = []
        while True:
            w = st.pop(); on.discard(w); comp.append(w)
            if w == v: break
        if len(comp) > 1: sccs.append(sorted(comp))
for v in mods:
    if v not in idx: sc(v)

print(f'{len(files)} files, {len(mods)} modules, {arrows} file arrows between modules, '
      f'{sum(len(v) for v in medges.values())} module arrows, {len(up)} upward, '
      f'{len(sccs)} loops ({sum(len(s) for s in sccs)} modules in them)')
for f, t, la, lb in up:
    print(f'UP   {f} -> {t}   ({la} -> {lb})')
for s in sccs:
    print(f'LOOP of {len(s)}: {" ".join(s)}')
    if show_all:
        ss = set(s)
        for a in s:
            for b in sorted(medges[a] & ss):
                print(f'     {a} -> {b}')

sys.exit(1 if up or sccs else 0)
