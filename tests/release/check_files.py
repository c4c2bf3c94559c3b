#!/usr/bin/env python3
"""Checks the PE files of the unpacked release against its symbols package.

  check_files.py CASE --release DIR --symbols DIR --files NAME,... [options]

DIR is a package's top-level folder. CASE:
  flags      ASLR (with the relocations it needs) and DEP in each header; in
             the files named by --protected the stack protector linked in,
             and every unit compiled in --build-tree, and TinyXML's, compiled
             with it
  stripped   no debug sections, no symbol table, no path of --tree in the
             bytes; the signature is the file's last part
  debuglink  each file links its bin/NAME.debug by name and CRC; the debug
             file has the symbols and addr2line (--addr2line, --nm) finds a
             function's source line through the link; the files named by
             --protected name their PDB, which matches and has the publics
             (read by --pdbutil)
  notices    each piece of third-party code found in a file's symbols has
             its notice in --licenses, and each notice is its own text
  scanner    what a Windows release gate's policy scanner reads: OS and
             subsystem version, a program's manifest (asInvoker, Windows 7
             and later), large-address-awareness, NO_SEH with no handler
             chain touched, no load-configuration directory (so no SafeSEH
             table and no Control Flow Guard, as --readme says), imports of
             operating-system DLLs only, and the narrowed DLL search
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
NO_SEH = 0x0400
GUARD_CF = 0x4000
DIR_IMPORT, DIR_RESOURCE, DIR_SECURITY, DIR_BASERELOC, DIR_DEBUG, DIR_LOAD_CONFIG = 1, 2, 4, 5, 6, 10

failures = []


def fail(text):
    failures.append(text)


class Pe:
    """The parts of a PE32 file's headers that the checks read."""

    def __init__(self, path):
        self.path = path
        with open(path, 'rb') as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b'MZ':
            raise ValueError(f'{path}: no MZ header')
        pe = struct.unpack_from('<I', d, 0x3c)[0]
        if d[pe:pe + 4] != b'PE\0\0':
            raise ValueError(f'{path}: no PE signature')
        (_, nsections, _, self.symtab, self.nsymbols, opt_size,
         self.characteristics) = struct.unpack_from('<HHIIIHH', d, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from('<H', d, opt)[0]
        if self.magic != 0x10b:
            raise ValueError(f'{path}: optional header magic {self.magic:#x}, not PE32')
        self.dll_characteristics = struct.unpack_from('<H', d, opt + 70)[0]
        self.os_version = struct.unpack_from('<HH', d, opt + 40)
        self.subsystem_version = struct.unpack_from('<HH', d, opt + 48)
        ndirs = struct.unpack_from('<I', d, opt + 92)[0]
        self.dirs = [struct.unpack_from('<II', d, opt + 96 + 8 * i) for i in range(ndirs)]
        self.sections = {}
        table = opt + opt_size
        for i in range(nsections):
            raw = d[table + 40 * i:table + 40 * i + 40]
            name = raw[:8].rstrip(b'\0').decode('ascii', 'replace')
            if name.startswith('/'):
                # A long name lives in the COFF string table after the symbols.
                at = self.symtab + 18 * self.nsymbols + int(name[1:])
                name = d[at:d.index(b'\0', at)].decode('ascii', 'replace')
            vsize, rva, rawsize, rawptr = struct.unpack_from('<IIII', raw, 8)
            self.sections[name] = (rva, vsize, rawptr, rawsize)

    def offset(self, rva):
        """The file offset of an RVA, or None."""
        for start, vsize, rawptr, rawsize in self.sections.values():
            if start <= rva < start + max(vsize, rawsize):
                return rawptr + rva - start
        return None

    def resource(self, type_id, name_id):
        """The bytes of the first language of resource TYPE/NAME, or None."""
        rva, size = self.dirs[DIR_RESOURCE]
        base = self.offset(rva) if size else None
        if base is None:
            return None
        d = self.data

        def entries(at):
            named, ids = struct.unpack_from('<HH', d, at + 12)
            for i in range(named + ids):
                yield struct.unpack_from('<II', d, at + 16 + 8 * i)

        at = base
        for want in (type_id, name_id, None):
            for ident, target in entries(at):
                if want is None or ident == want:
                    break
            else:
                return None
            if want is None or not target & 0x80000000:
                if target & 0x80000000:
                    return None
                data_rva, data_size = struct.unpack_from('<II', d, base + target)
                where = self.offset(data_rva)
                return d[where:where + data_size]
            at = base + (target & 0x7fffffff)
        return None

    def section_bytes(self, name):
        rva, vsize, rawptr, rawsize = self.sections[name]
        return self.data[rawptr:rawptr + min(vsize, rawsize) if vsize else rawsize]


def codeview(pe):
    """The PDB a file names in its CodeView record: (GUID bytes, age, name)."""
    rva, size = pe.dirs[DIR_DEBUG]
    for start, vsize, rawptr, _ in pe.sections.values():
        if start <= rva < start + vsize:
            at = rawptr + rva - start
            break
    else:
        return None
    for i in range(size // 28):
        kind, length, _, pointer = struct.unpack_from('<IIII', pe.data, at + 28 * i + 12)
        record = pe.data[pointer:pointer + length]
        if kind == 2 and record[:4] == b'RSDS':
            name = record[24:record.index(b'\0', 24)].decode()
            return record[4:20], struct.unpack_from('<I', record, 20)[0], name
    return None


def pdb_identity(path):
    """GUID bytes and age from a PDB's information stream (MSF 7.00)."""
    with open(path, 'rb') as f:
        d = f.read()
    if not d.startswith(b'Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0'):
        raise ValueError(f'{path}: not an MSF 7.00 file')
    block, _, _, dir_bytes, _, map_at = struct.unpack_from('<6I', d, 32)
    nblocks = (dir_bytes + block - 1) // block
    blocks = struct.unpack_from(f'<{nblocks}I', d, map_at * block)
    directory = b''.join(d[b * block:(b + 1) * block] for b in blocks)
    nstreams = struct.unpack_from('<I', directory, 0)[0]
    sizes = struct.unpack_from(f'<{nstreams}I', directory, 4)
    at = 4 + 4 * nstreams
    stream_blocks = []
    for size in sizes:
        n = 0 if size == 0xffffffff else (size + block - 1) // block
        stream_blocks.append(struct.unpack_from(f'<{n}I', directory, at))
        at += 4 * n
    info = b''.join(d[b * block:(b + 1) * block] for b in stream_blocks[1])
    _, _, age = struct.unpack_from('<III', info, 0)
    return info[12:28], age


def defined_symbols(nm, path):
    out = subprocess.run([nm, path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] not in 'Uuw':
            names.add(parts[2])
    return names


def compile_units(objdump, path):
    """The producer (compiler and options), name and folder of each unit."""
    out = subprocess.run([objdump, '--dwarf=info', '--dwarf-depth=1', path], check=True,
                         capture_output=True, text=True).stdout
    units = []
    for part in out.split('(DW_TAG_compile_unit)')[1:]:
        unit = {}
        for key in ('producer', 'name', 'comp_dir'):
            m = re.search(r'DW_AT_' + key + r'\s*:\s*(?:\(indirect[^)]*\):\s*)?([^\n]*)', part)
            unit[key] = m.group(1).strip() if m else ''
        units.append(unit)
    return units


def check_flags(args):
    for name in args.files:
        pe = Pe(os.path.join(args.release, 'bin', name))
        if not pe.dll_characteristics & DYNAMIC_BASE:
            fail(f'{name}: no DYNAMIC_BASE (ASLR) in DllCharacteristics {pe.dll_characteristics:#06x}')
        if not pe.dll_characteristics & NX_COMPAT:
            fail(f'{name}: no NX_COMPAT (DEP) in DllCharacteristics {pe.dll_characteristics:#06x}')
        # Without its base relocations the loader cannot move the image, and
        # ASLR is a flag only.
        if pe.characteristics & IMAGE_FILE_RELOCS_STRIPPED:
            fail(f'{name}: relocations stripped (Characteristics {pe.characteristics:#06x})')
        rva, size = pe.dirs[DIR_BASERELOC]
        reloc = pe.sections.get('.reloc')
        if size == 0 or not reloc or reloc[0] != rva:
            fail(f'{name}: no base relocation section (directory {rva:#x}+{size:#x}, sections {sorted(pe.sections)})')
    for name in args.files:
        debug = os.path.join(args.symbols, 'bin', name + '.debug')
        if '___stack_chk_fail' not in defined_symbols(args.nm, debug):
            fail(f'{name}: no __stack_chk_fail linked in: not built with the stack protector')
    for name in args.protected:
        debug = os.path.join(args.symbols, 'bin', name + '.debug')
        # Each unit compiled in the build tree records its options, and so
        # does each of TinyXML's, which scripts/setup.sh builds.
        all_units = compile_units(args.objdump, debug)
        units = [u for u in all_units if any(u['comp_dir'].startswith(tree) for tree in args.build_tree)]
        if not units:
            fail(f'{name}: no compile unit of the build tree in its debug information')
        tinyxml = [u for u in all_units if re.search(r'(^|/)tinyxml[a-z]*\.cpp$', u['name'])]
        if not tinyxml and any('TiXml' in s for s in defined_symbols(args.nm, debug)):
            fail(f'{name}: links TinyXML, but no unit of it is in its debug information')
        units += tinyxml
        for u in units:
            if '-fstack-protector-strong' not in u['producer']:
                fail(f'{name}: {u["name"]} compiled without the stack protector ({u["producer"]})')


def check_stripped(args):
    trees = [t.encode() for t in args.tree]
    for name in args.files:
        pe = Pe(os.path.join(args.release, 'bin', name))
        debug = sorted(s for s in pe.sections if s.startswith('.debug'))
        if debug:
            fail(f'{name}: debug sections {debug}')
        if pe.nsymbols:
            fail(f'{name}: {pe.nsymbols} symbols in its symbol table')
        for tree in trees:
            if tree in pe.data:
                fail(f'{name}: holds the build path {tree.decode()}')
        # Signed last: the certificate table ends the file, so nothing was
        # changed after signing.
        offset, size = pe.dirs[DIR_SECURITY]
        if size == 0:
            fail(f'{name}: no certificate table')
        elif (offset + size + 7) // 8 * 8 < len(pe.data):
            fail(f'{name}: {len(pe.data) - offset - size} bytes after the certificate table')


def check_debuglink(args):
    for name in args.files:
        pe = Pe(os.path.join(args.release, 'bin', name))
        debug_path = os.path.join(args.symbols, 'bin', name + '.debug')
        if '.gnu_debuglink' not in pe.sections:
            fail(f'{name}: no .gnu_debuglink section')
            continue
        link = pe.section_bytes('.gnu_debuglink')
        end = link.index(b'\0')
        linked = link[:end].decode()
        crc_at = (end + 4) // 4 * 4
        crc = struct.unpack_from('<I', link, crc_at)[0]
        if linked != name + '.debug':
            fail(f'{name}: links "{linked}", not "{name}.debug"')
        if not os.path.isfile(debug_path):
            fail(f'{name}: no {name}.debug in the symbols package')
            continue
        with open(debug_path, 'rb') as f:
            actual = zlib.crc32(f.read())
        if actual != crc:
            fail(f'{name}: the link\'s CRC {crc:08x} is not that of {name}.debug ({actual:08x})')
        dbg = Pe(debug_path)
        if '.debug_info' not in dbg.sections or dbg.nsymbols == 0:
            fail(f'{name}.debug: no DWARF or no symbols ({sorted(dbg.sections)}, {dbg.nsymbols} symbols)')

    # What the build links has a PDB for the platform's debuggers: the one
    # its CodeView record names, with the function names.
    for name in args.protected:
        pe = Pe(os.path.join(args.release, 'bin', name))
        pdb_name = os.path.splitext(name)[0] + '.pdb'
        record = codeview(pe)
        pdb_path = os.path.join(args.symbols, 'bin', pdb_name)
        if not record:
            fail(f'{name}: no CodeView record naming its PDB')
            continue
        if record[2] != pdb_name:
            fail(f'{name}: its CodeView record names "{record[2]}", not {pdb_name}')
        if not os.path.isfile(pdb_path):
            fail(f'{name}: no {pdb_name} in the symbols package')
            continue
        if pdb_identity(pdb_path) != record[:2]:
            fail(f'{name}: {pdb_name} is not the PDB of this file (GUID and age differ)')
        if args.pdbutil:
            publics = subprocess.run([args.pdbutil, 'dump', '-publics', pdb_path], check=True,
                                     capture_output=True, text=True).stdout
            if not re.search(r'S_PUB32 .*`_(main|wmain|DllMain@12)`', publics):
                fail(f'{pdb_name}: no public symbol of the entry function')

    # The source line of a function, found from the stripped file alone only
    # when its debug file is beside it.
    dll = 'tpeloractrl.dll'
    out = subprocess.run([args.nm, os.path.join(args.symbols, 'bin', dll + '.debug')], check=True,
                         capture_output=True, text=True).stdout
    address = re.search(r'^([0-9a-f]+) T _CreatePlugin$', out, re.M).group(1)
    work = tempfile.mkdtemp(prefix='debuglink.')
    try:
        shutil.copy(os.path.join(args.release, 'bin', dll), work)
        lines = []
        for beside in (False, True):
            if beside:
                shutil.copy(os.path.join(args.symbols, 'bin', dll + '.debug'), work)
            lines.append(subprocess.run([args.addr2line, '-f', '-e', os.path.join(work, dll), '0x' + address],
                                        check=True, capture_output=True, text=True).stdout)
        if 'PluginExports.cpp:' in lines[0]:
            fail(f'{dll} alone gives a source line: {lines[0]!r}')
        if 'PluginExports.cpp:' not in lines[1]:
            fail(f'{dll} with its debug file beside it: addr2line gives {lines[1]!r}')
    finally:
        shutil.rmtree(work)


# Code found by a symbol it defines, and the notices it needs with a text of
# each that only that notice holds.
# The last field: the component's name in THIRD-PARTY.md.
LINKED = [
    ('winpthreads', r'^_+pthread_', ['winpthreads.txt'], 'winpthreads'),
    ('the mingw-w64 runtime', r'^___mingw_', ['mingw-w64.txt'], 'mingw-w64 runtime'),
    ('the GCC runtime', r'^(___stack_chk_fail|___udivdi3|___chkstk_ms)$',
     ['GCC-runtime.txt', 'GPL-3.txt'], 'libgcc and libssp'),
    ('libstdc++', r'^___gxx_personality_v0$', ['GCC-runtime.txt', 'GPL-3.txt'], 'libstdc++'),
    ('TinyXML', r'TiXml', ['TinyXML.txt'], 'TinyXML'),
    ('OpenSSL', r'^_OPENSSL_init_crypto$', ['OpenSSL.txt'], 'OpenSSL libcrypto'),
]
NOTICE_TEXT = {
    'winpthreads.txt': ['mingw-w64-libraries/winpthreads/*', 'Lockless Inc.', 'Permission is hereby granted'],
    'mingw-w64.txt': ['Upstream-Name: mingw-w64', 'License: ZPL-2.1', 'mingw-w64-libraries/winpthreads'],
    'GCC-runtime.txt': ['GCC RUNTIME LIBRARY EXCEPTION', 'libstdc++', 'libssp'],
    'GPL-3.txt': ['GNU GENERAL PUBLIC LICENSE', 'Version 3, 29 June 2007'],
    'TinyXML.txt': ['This notice may not be removed'],
    'OpenSSL.txt': ['Apache License', 'The OpenSSL Authors. All rights reserved.'],
}


def third_party_sections(path):
    """THIRD-PARTY.md's "## FILE" sections: {FILE: text}."""
    with open(path, encoding='utf-8') as f:
        text = f.read()
    parts = re.split(r'^## (\S+).*$', text, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def check_notices(args):
    present = set(os.listdir(args.licenses))
    sections = third_party_sections(args.third_party)
    for name in args.files:
        symbols = defined_symbols(args.nm, os.path.join(args.symbols, 'bin', name + '.debug'))
        section = sections.get(name)
        if section is None:
            fail(f'THIRD-PARTY.md has no section for {name}')
            section = ''
        imported = imports(args.objdump, os.path.join(args.release, 'bin', name))[0]
        for what, pattern, notices, listed in LINKED:
            # OpenSSL's names in a file that imports them are the import
            # thunks: its code stays in tcorvexcrypto.dll.
            if what == 'OpenSSL' and 'tcorvexcrypto.dll' in imported:
                continue
            if any(re.search(pattern, s) for s in symbols):
                for notice in notices:
                    if notice not in present:
                        fail(f'{name} links {what}, but licenses/ has no {notice}')
                row = next((r for r in section.splitlines() if r.startswith('| ' + listed)), None)
                # Each row: the component, its version, its Debian revision, its notice.
                cells = [c.strip() for c in row.strip('|').split('|')] if row else []
                if len(cells) != 4 or not all(cells) or not re.search(r'[0-9]', cells[1] + cells[2]):
                    fail(f'{name} links {what}, but THIRD-PARTY.md names no version and revision of it: {row}')
                elif not all(n in cells[3] for n in notices):
                    fail(f'THIRD-PARTY.md: {name}: {listed} does not name its notice {notices}')
    # OpenSSL's build as the cache records it.
    if args.built:
        with open(args.built, encoding='utf-8') as f:
            built = f.read().strip()
        m = re.match(r'openssl (\S+) [^,]+, Configure (.*)$', built)
        crypto = sections.get('tcorvexcrypto.dll', '')
        if not m or './Configure ' + m.group(2) not in crypto or m.group(1).split('-')[0] not in crypto:
            fail(f'THIRD-PARTY.md: tcorvexcrypto.dll does not give the version and Configure options of {built!r}')
    for notice, texts in NOTICE_TEXT.items():
        if notice not in present:
            continue
        with open(os.path.join(args.licenses, notice), encoding='utf-8', errors='replace') as f:
            text = f.read()
        for want in texts:
            if want not in text:
                fail(f'licenses/{notice}: "{want}" missing')
    unknown = present - set(NOTICE_TEXT)
    if unknown:
        fail(f'licenses/ holds notices this check does not know: {sorted(unknown)}')


# Windows 7, 8, 8.1 and 10/11: the supportedOS entries of a program made for
# Windows 7 and later.
SUPPORTED_OS = {
    '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}': 'Windows 7',
    '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}': 'Windows 8',
    '{1f676c76-80e1-4239-95bb-83d0f6d0da78}': 'Windows 8.1',
    '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}': 'Windows 10 and 11',
}
# What a file may import: the operating system's DLLs.
OS_DLLS = {'kernel32.dll', 'advapi32.dll', 'user32.dll', 'ws2_32.dll', 'msvcrt.dll', 'crypt32.dll',
           'wintrust.dll', 'version.dll', 'shell32.dll', 'ole32.dll', 'bcrypt.dll', 'ntdll.dll',
           'shlwapi.dll', 'secur32.dll', 'gdi32.dll', 'rpcrt4.dll', 'iphlpapi.dll'}
# Known departures, each with its reason. The crypto library comes linked
# from the cache (OpenSSL's own link, with the 6.1 headers set-up asks for,
# but no NO_SEH: it keeps a handler chain of its own).
NOT_LINKED_HERE = {'tcorvexcrypto.dll'}
MAY_IMPORT = {}
UNRESTRICTED_SEARCH = set()
# What the README's release section says a scanner reports, each in words
# this check finds there.
README_SAYS = [
    'no load-configuration directory',
    'no SafeSEH table',
    'no Control Flow Guard',
    'IMAGE_DLLCHARACTERISTICS_NO_SEH',
    'tcorvexcrypto.dll',
]


def imports(objdump, path):
    out = subprocess.run([objdump, '-p', path], check=True, capture_output=True, text=True).stdout
    dlls = {m.lower() for m in re.findall(r'^\s*DLL Name: (\S+)', out, re.M)}
    names = set(re.findall(r'^\s*[0-9a-f]+\s+[0-9]+\s+(\w+)$', out, re.M))
    return dlls, names


def touches_handler_chain(objdump, path):
    """Instructions that address FS:[0], the head of the SEH handler chain."""
    out = subprocess.run([objdump, '-d', path], check=True, capture_output=True, text=True).stdout
    return [line.strip() for line in out.splitlines() if re.search(r'%fs:0x0(?![0-9a-fx])', line)]


def check_manifest(name, pe):
    xml = pe.resource(24, 1)
    if xml is None:
        fail(f'{name}: no manifest (resource 1 of type 24)')
        return
    text = xml.decode('utf-8', 'replace')
    if not re.search(r'<requestedExecutionLevel\s+level="asInvoker"', text):
        fail(f'{name}: its manifest does not ask for asInvoker')
    if 'uiAccess="true"' in text:
        fail(f'{name}: its manifest asks for uiAccess')
    ids = {i.lower() for i in re.findall(r'<supportedOS\s+Id="(\{[^}]+\})"', text)}
    for guid, what in SUPPORTED_OS.items():
        if guid not in ids:
            fail(f'{name}: its manifest does not name {what} ({guid}) as supported')


def check_version_flags(name, pe, dev):
    """VS_FIXEDFILEINFO's flags and the PrivateBuild string, read raw."""
    block = pe.resource(16, 1)
    at = block.find(struct.pack('<I', 0xFEEF04BD)) if block else -1
    if at < 0:
        fail(f'{name}: no VS_FIXEDFILEINFO in its version resource')
        return
    mask, flags = struct.unpack_from('<II', block, at + 24)
    flags &= mask
    private = 'PrivateBuild\0'.encode('utf-16-le') in block
    want = 0x2 | 0x8 if dev else 0  # VS_FF_PRERELEASE | VS_FF_PRIVATEBUILD
    if flags != want or private != dev:
        fail(f'{name}: FileFlags {flags:#x} and PrivateBuild {"present" if private else "absent"}, want '
             f'{want:#x} and {"present" if dev else "absent"} for a {"development" if dev else "release"} build')


def check_scanner(args):
    with open(args.readme, encoding='utf-8') as f:
        readme = f.read()
    for words in README_SAYS:
        if words not in readme:
            fail(f'README.md does not say "{words}" about what a scanner reports')
    for name in args.files:
        path = os.path.join(args.release, 'bin', name)
        pe = Pe(path)
        ours = name not in NOT_LINKED_HERE
        program = name.endswith('.exe')
        versions = (pe.os_version, pe.subsystem_version)
        if versions != ((6, 1), (6, 1)):
            fail(f'{name}: OS and subsystem version {versions}, want 6.1 and 6.1 (Windows 7)')
        if ours:
            check_version_flags(name, pe, args.dev_signed)
        if program:
            check_manifest(name, pe)
            if not pe.characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE:
                fail(f'{name}: not large-address-aware (Characteristics {pe.characteristics:#06x})')
        chain = touches_handler_chain(args.objdump, path)
        if ours:
            if not pe.dll_characteristics & NO_SEH:
                fail(f'{name}: no NO_SEH in DllCharacteristics {pe.dll_characteristics:#06x}')
            if chain:
                fail(f'{name}: says NO_SEH but touches the exception handler chain: {chain[:3]}')
        elif pe.dll_characteristics & NO_SEH:
            fail(f'{name}: has NO_SEH now; the README says it has not')
        # Today's state, pinned: GNU ld writes no load-configuration
        # directory, so there is no SafeSEH table and no Control Flow Guard.
        # A toolchain that gives one changes this check and the README.
        load_config = pe.dirs[DIR_LOAD_CONFIG]
        if load_config[1] or pe.dll_characteristics & GUARD_CF:
            fail(f'{name}: a load-configuration directory {load_config} or GUARD_CF: '
                 'update the README\'s binary policy and this check')
        dlls, functions = imports(args.objdump, path)
        foreign = dlls - OS_DLLS - MAY_IMPORT.get(name, set())
        if foreign:
            fail(f'{name}: imports {sorted(foreign)}, which are not operating-system DLLs')
        if program and name not in UNRESTRICTED_SEARCH and 'SetDefaultDllDirectories' not in functions:
            fail(f'{name}: does not narrow its DLL search (no SetDefaultDllDirectories import)')


def main():
    p = argparse.ArgumentParser()
    p.add_argument('case', choices=['flags', 'stripped', 'debuglink', 'notices', 'scanner'])
    p.add_argument('--release', required=True)
    p.add_argument('--symbols', required=True)
    p.add_argument('--files', required=True, type=lambda v: [x for x in v.split(',') if x])
    p.add_argument('--protected', default='', type=lambda v: [x for x in v.split(',') if x])
    p.add_argument('--tree', action='append', default=[])
    p.add_argument('--licenses')
    p.add_argument('--nm', default='i686-w64-mingw32-nm')
    p.add_argument('--addr2line', default='i686-w64-mingw32-addr2line')
    p.add_argument('--objdump', default='i686-w64-mingw32-objdump')
    p.add_argument('--build-tree', action='append', default=[])
    p.add_argument('--pdbutil')
    p.add_argument('--readme')
    p.add_argument('--third-party')
    p.add_argument('--built')
    p.add_argument('--dev-signed', type=lambda v: v.upper() in ('ON', '1', 'TRUE', 'YES', 'Y'), default=False)
    args = p.parse_args()
    {'flags': check_flags, 'stripped': check_stripped, 'debuglink': check_debuglink,
     'notices': check_notices, 'scanner': check_scanner}[args.case](args)
    for text in failures:
        print('FAIL:', text, file=sys.stderr)
    if not failures:
        print(f'{args.case}: {len(args.files)} files checked')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
