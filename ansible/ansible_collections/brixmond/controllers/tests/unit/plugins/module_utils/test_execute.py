# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""The module ends the CLI at its safe points whichever way the module is ended."""
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from ansible_collections.brixmond.controllers.plugins.module_utils.cli import execute

# Stands in for brixmond-cli: says it started, notes its process group and
# what came on standard input, and on SIGTERM ends "at its safe point".
FAKE_CLI = r'''#!/usr/bin/python3
import json, os, signal, sys, time
marks = sys.argv[1]
def stop(signum, frame):
    with open(marks + '/stopped', 'w') as f:
        f.write(str(signum))
    print(json.dumps([{"serial": "100001", "result": "failed", "controller_state": "running"}]))
    sys.exit(128 + signum)
signal.signal(signal.SIGTERM, stop)
with open(marks + '/started', 'w') as f:
    json.dump(dict(pgid=os.getpgrp(), stdin=sys.stdin.read()), f)
time.sleep(30)
'''

# The module's side: runs execute() and prints what it returned.
RUNNER = r'''
import json, sys
sys.path.insert(0, sys.argv[1])
from ansible_collections.brixmond.controllers.plugins.module_utils.cli import execute
rc, out, err, stopped = execute([sys.argv[2], sys.argv[3]], data='LOGIN secret\n')
sys.stderr.write(json.dumps(dict(rc=rc, out=out, stopped=stopped)) + '\n')
'''

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), *(['..'] * 7)))


@pytest.fixture
def fake(tmp_path):
    cli = tmp_path / 'brixmond-cli'
    cli.write_text(FAKE_CLI)
    cli.chmod(0o755)
    return str(cli), str(tmp_path)


def start(fake, stdout):
    cli, marks = fake
    proc = subprocess.Popen([sys.executable, '-c', RUNNER, ROOT, cli, marks], stdout=stdout,
                            stderr=subprocess.PIPE)
    wait_for(os.path.join(marks, 'started'))
    return proc


def wait_for(path):
    deadline = time.time() + 20
    while not os.path.exists(path) or not os.path.getsize(path):
        assert time.time() < deadline, path
        time.sleep(0.02)


@pytest.mark.parametrize('how', ['SIGTERM', 'SIGHUP', 'supervisor gone'])
def test_ending_the_module_stops_the_cli_and_waits_for_it(fake, how):
    cli, marks = fake
    read_end, write_end = os.pipe()
    proc = start(fake, write_end)
    os.close(write_end)
    with open(os.path.join(marks, 'started')) as f:
        started = json.load(f)
    # Its own process group, and the command on standard input only.
    assert started['pgid'] != os.getpgid(proc.pid) and started['stdin'] == 'LOGIN secret\n'
    if how == 'supervisor gone':
        os.close(read_end)
    else:
        os.kill(proc.pid, getattr(signal, how))
    err = proc.communicate(timeout=20)[1]
    result = json.loads(err.decode().splitlines()[-1])
    assert result['rc'] == 143 and 'controller_state' in result['out']
    assert result['stopped'] == (None if how == 'supervisor gone' else getattr(signal, how))
    if how != 'supervisor gone':
        os.close(read_end)


def test_a_killed_module_still_stops_the_cli(fake):
    cli, marks = fake
    proc = start(fake, subprocess.DEVNULL)
    proc.kill()
    proc.wait()
    wait_for(os.path.join(marks, 'stopped'))
    with open(os.path.join(marks, 'stopped')) as f:
        assert f.read() == str(int(signal.SIGTERM))


def test_a_cli_that_cannot_run():
    rc, out, err, stopped = execute(['/nonexistent/brixmond-cli'])
    assert rc == 127 and 'cannot run' in err and stopped is None
