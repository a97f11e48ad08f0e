# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""ansible-playbook with the modules against brixmond-sim in network namespaces."""
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os

from sites import task_results

HERE = os.path.dirname(os.path.abspath(__file__))


def test_command_ip_settings_and_info(plants):
    rc, doc = plants.run(os.path.join(HERE, 'modules.yml'))
    results = task_results(doc, 'Results')['relay-north'][0]
    assert rc == 0, results.get('msg')
    sent = [text for serial, text in plants.plants['relay-north'].sent()]
    # Check mode sent neither the command nor an IP setting.
    assert sent.count('STATUS') == 1
    assert sum(1 for text in sent if text.startswith('EP100002,')) == 1
    assert 'EP100001,127,0,0,11' not in sent
