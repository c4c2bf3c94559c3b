#!/usr/bin/env python3
"""Holds docs/HOST.md to the host header.

  check_host_doc.py HEADER DOC

Reads the virtual operations of Plugin, IPhoneHome and IServicePlugin from
the header in declaration order, as the two tables' slots (IServicePlugin's
new operations continue Plugin's table; a destructor or the g++
DeletingDestructor is the destructor slot of its table's root), the exported
functions and the status macros. The reference must have, for each slot, a
heading "### Primary slot N: `Name`" or "### `IPhoneHome` slot N: `Name`",
in slot order, no heading for a slot the header lacks, and the operation's
declaration as the header spells it in that section; for each export a
heading "### `Name`" with its declaration; and each status value, the
interface name and version macros.
"""
import re
import sys


def strip_comments(text):
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    return re.sub(r'//[^\n]*', '', text)


def squeeze(text):
    return re.sub(r'\s+', ' ', text).strip()


def header_classes(text):
    """{class: (bases, [(name, declaration)])} with the virtual operations in order."""
    classes = {}
    for m in re.finditer(r'\bclass\s+(?:TPELORACTRL_API\s+)?(\w+)\s*(?::\s*([^{]*))?\{(.*?)\n\};', text, re.S):
        name, bases, body = m.group(1), m.group(2) or '', m.group(3)
        bases = re.findall(r'public\s+(\w+)', bases)
        ops = []
        for d in re.finditer(r'\bvirtual\s+([^;{]*?)\s*(?:=\s*0\s*)?(?:;|\{)', body):
            decl = squeeze(d.group(1))
            op = re.search(r'(~?\w+)\s*\(', decl).group(1)
            ops.append((op, decl))
        classes[name] = (bases, ops)
    return classes


def table(classes, name):
    """The slots of the table whose root is NAME's first base chain: [(op, [declarations])]."""
    bases, ops = classes[name]
    slots = table(classes, bases[0]) if bases else []
    root = slots[1][0] if len(slots) > 1 else '~' + name
    for op, decl in ops:
        if op.startswith('~') or op == 'DeletingDestructor':
            op = root
        for slot in slots:
            if slot[0] == op:
                slot[1].append(decl)
                break
        else:
            slots.append((op, [decl]))
    return slots


def sections(doc):
    """{heading: text up to the next heading of any level}."""
    parts = re.split(r'^(#{1,6} .*)$', doc, flags=re.M)
    return {parts[i].strip(): parts[i + 1] for i in range(1, len(parts) - 1, 2)}


def main():
    header_path, doc_path = sys.argv[1:3]
    with open(header_path, encoding='utf-8') as f:
        header = strip_comments(f.read())
    with open(doc_path, encoding='utf-8') as f:
        doc = f.read()
    failures = []
    classes = header_classes(header)
    for needed in ('Plugin', 'IPhoneHome', 'IServicePlugin'):
        if needed not in classes:
            failures.append(f'{header_path}: no class {needed} found')
    if failures:
        print('\n'.join(failures))
        return 1
    secs = sections(doc)
    heads = list(secs)

    tables = (('Primary', 'IServicePlugin'), ('`IPhoneHome`', 'IPhoneHome'))
    for label, cls in tables:
        slots = table(classes, cls)
        pattern = re.compile(r'^### ' + re.escape(label) + r' slot (\d+): `([^`]+)`$')
        documented = [(int(m.group(1)), m.group(2), h) for h in heads for m in [pattern.match(h)] if m]
        want = [(i, op) for i, (op, _) in enumerate(slots)]
        got = [(i, op) for i, op, _ in documented]
        if got != want:
            failures.append(f'{label} table: {doc_path} documents {got}, the header has {want}')
        for i, op, heading in documented:
            if i >= len(slots) or slots[i][0] != op:
                continue
            decls = slots[i][1]
            # Either spelling of the destructor slot (MSVC's or g++'s) will do.
            text = squeeze(secs[heading])
            if not any(squeeze(d) in text for d in decls):
                failures.append(f'{heading}: the declaration "{decls[0]}" is not in its section')

    block = re.search(r'extern "C" \{(.*?)\n\}', header, re.S)
    exports = re.findall(r'TPELORACTRL_API\s+([^;]*?\b(\w+)\s*\([^;]*\))\s*;', block.group(1) if block else '')
    if len(exports) != 3:
        failures.append(f'{header_path}: found {len(exports)} exported functions, expected 3')
    for decl, name in exports:
        heading = f'### `{name}`'
        if heading not in secs:
            failures.append(f'{doc_path}: no heading {heading}')
        elif squeeze(decl) not in squeeze(secs[heading]):
            failures.append(f'{heading}: the declaration "{squeeze(decl)}" is not in its section')

    # The status values and the interface's name and version.
    for macro in re.findall(r'#define\s+(TPELORACTRL_\w+)\s+[-(\d"]', header):
        if f'`{macro}`' not in doc:
            failures.append(f'{doc_path}: {macro} is not described')

    if failures:
        print('\n'.join(failures))
        return 1
    print(f'{doc_path}: every slot, export and value of {header_path}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
