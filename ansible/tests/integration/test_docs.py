# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""ansible-doc renders every module of the collection."""
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import subprocess

import pytest

import sites

MODULES = ['controller_info', 'firmware', 'ip_settings', 'command']


def ansible_doc(*args):
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=sites.ANSIBLE_DIR, ANSIBLE_NOCOLOR='1')
    return subprocess.run(['ansible-doc'] + list(args), capture_output=True, text=True, env=env)


def test_collection_lists_its_modules():
    done = ansible_doc('-l', 'brixmond.controllers')
    assert done.returncode == 0, done.stderr
    assert sorted(line.split()[0] for line in done.stdout.splitlines() if line.strip()) == sorted(
        'brixmond.controllers.' + m for m in MODULES)


@pytest.mark.parametrize('module', MODULES)
def test_documentation_renders_whole(module):
    name = 'brixmond.controllers.' + module
    done = ansible_doc('--json', name)
    assert done.returncode == 0 and not done.stderr.strip(), done.stderr
    doc = json.loads(done.stdout)[name]
    assert doc['doc']['module'] == module and doc['examples'].strip() and doc['return']
    # The shared options come from the collection's fragment.
    assert 'cli_path' in doc['doc']['options']
    text = ansible_doc(name)
    assert text.returncode == 0 and 'EXAMPLES:' in text.stdout and 'RETURN VALUES:' in text.stdout
