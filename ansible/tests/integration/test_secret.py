# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""A command's text shows up in no output, not even -vvv, and on no command line."""
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import subprocess
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SECRET = 's3cr3t-7Qx9'


def command_lines(stop, seen):
    """Every process's command line, again and again, until stop is set."""
    while not stop.is_set():
        for pid in os.listdir('/proc'):
            if not pid.isdigit():
                continue
            try:
                with open('/proc/%s/cmdline' % pid, 'rb') as f:
                    line = f.read().replace(b'\0', b' ').decode('utf-8', 'replace')
            except (IOError, OSError):
                continue
            if 'brixmond' in line or SECRET in line:
                seen.add(line)
        stop.wait(0.005)


@pytest.mark.parametrize('faults', [{'relay-north': ['--drop-first', '1', '--faulty', '100001']}])
def test_the_secret_shows_nowhere(faulted_plants, tmp_path):
    secret_file = tmp_path / 'secret.yml'
    secret_file.write_text('login_command: "LOGIN %s"\n' % SECRET)
    seen, stop = set(), threading.Event()
    watcher = threading.Thread(target=command_lines, args=(stop, seen))
    watcher.start()
    try:
        done = subprocess.run(faulted_plants.playbook_command(
            os.path.join(HERE, 'secret.yml'), '-vvv', '-e', 'secret_file=%s' % secret_file),
            capture_output=True, text=True, env=faulted_plants.env(), timeout=240)
    finally:
        stop.set()
        watcher.join()
    output = done.stdout + done.stderr
    assert done.returncode == 0, output[-3000:]
    assert 'Both failed, with their reasons' in output
    assert SECRET not in output
    sends = [line for line in seen if ' send ' in line]
    assert sends, seen  # the watcher did see the CLI at work
    assert not [line for line in seen if SECRET in line]
    audit = faulted_plants.plants['relay-north'].dir + '/audit.jsonl'
    if os.path.exists(audit):
        assert SECRET not in open(audit).read()
