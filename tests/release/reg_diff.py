#!/usr/bin/env python3
"""What an installation left in HKLM: the difference of two regedit exports.

  reg_diff.py BEFORE.reg AFTER.reg

The exports (UTF-8, LF) are compared value by value. Ignored: keys that
only the system's own components touch on any run (the video driver's
dates, the display class), and keys left empty that Windows Installer and
the certificate stores make on first use (containers without a value;
anything of ours under them would be a value or a key with one). Prints
what differs and exits 1, or exits 0 when nothing does.
"""
import re
import sys

NOISE = re.compile(r'^HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\(Control\\(Video|Class|Print|DeviceClasses)|Enum)\\',
                   re.I)
EMPTY_OK = re.compile(r'^HKEY_LOCAL_MACHINE\\Software\\(Classes\\Installer|Microsoft\\SystemCertificates'
                      r'|Microsoft\\Windows\\CurrentVersion\\Installer)(\\|$)', re.I)


def entries(path):
    keys = {}
    key = None
    with open(path, encoding='utf-8', errors='replace') as f:
        text = f.read().replace('\\\n  ', '')
    for line in text.splitlines():
        if line.startswith('[') and line.endswith(']'):
            key = line[1:-1]
            keys.setdefault(key, set())
        elif key and line and not line.startswith('REGEDIT') and not line.startswith('Windows Registry'):
            keys[key].add(line)
    return keys


def main():
    before, after = entries(sys.argv[1]), entries(sys.argv[2])
    out = []
    for key in sorted(set(before) | set(after)):
        if NOISE.match(key + '\\'):
            continue
        b, a = before.get(key), after.get(key)
        if b is None and not a and EMPTY_OK.match(key):
            continue
        if b is None:
            out.append(f'+ [{key}] ' + '; '.join(sorted(a)))
        elif a is None:
            out.append(f'- [{key}] ' + '; '.join(sorted(b)))
        else:
            out += [f'+ [{key}] {v}' for v in sorted(a - b)] + [f'- [{key}] {v}' for v in sorted(b - a)]
    for line in out:
        print(line)
    return 1 if out else 0


if __name__ == '__main__':
    sys.exit(main())
