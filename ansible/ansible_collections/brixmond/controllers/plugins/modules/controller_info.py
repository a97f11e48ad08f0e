#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-3.0-or-later
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: controller_info
short_description: List the Vantorell controllers a relay host finds
description:
  - Runs C(brixmond-cli discover) on the relay host and returns every controller that answered, over
    Ethernet and on the serial ports, with its model, address and the version it reports.
  - Never changes anything; it sends only the discovery requests.
version_added: 0.1.0
author:
  - Brixmond developers (@brixmond)
options:
  serials:
    description:
      - Return only these controllers; those that did not answer are listed in I(missing).
      - Without it, every controller found is returned.
    type: list
    elements: str
  require_all:
    description:
      - Fail when one of I(serials) did not answer discovery.
    type: bool
    default: false
extends_documentation_fragment:
  - brixmond.controllers.cli
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details: The module changes nothing and runs the same in check mode.
  diff_mode:
    support: none
  platform:
    platforms: posix
seealso:
  - module: brixmond.controllers.firmware
  - module: brixmond.controllers.ip_settings
'''

EXAMPLES = r'''
- name: Gather the controllers of this plant
  brixmond.controllers.controller_info:
  register: plant

- name: Show the version of controller 100001
  ansible.builtin.debug:
    msg: "{{ plant.by_serial['100001'].version }}"

- name: Ethernet search from one interface only, and fail if a controller is missing
  brixmond.controllers.controller_info:
    local_addresses: [192.168.10.5]
    no_serial: true
    discovery_wait: 5000
    serials: ['100001', '100002']
    require_all: true

- name: Controllers with commissioning warnings
  ansible.builtin.debug:
    msg: "{{ plant.controllers | selectattr('warnings') | map(attribute='serial') | list }}"
'''

RETURN = r'''
controllers:
  description: The controllers found, in the order the CLI listed them.
  returned: always
  type: list
  elements: dict
  contains:
    serial:
      description: Serial number.
      type: str
      sample: '100001'
    model:
      description: Model text the controller reported.
      type: str
      sample: VNT-C400
    type:
      description: C(ethernet) or C(serial).
      type: str
      sample: ethernet
    address:
      description: Dotted IPv4 address; empty for a serial controller.
      type: str
      sample: 192.168.10.21
    protocol:
      description: C(UDP) or C(TCP); empty for a serial controller.
      type: str
      sample: UDP
    port:
      description: COM port name; empty for an Ethernet controller.
      type: str
      sample: ''
    device:
      description: The device behind the COM port; empty for an Ethernet controller.
      type: str
      sample: ''
    detail:
      description: The detail field of the discovery reply, as the CLI reports it.
      type: str
      sample: V2.10
    version:
      description: The firmware version the controller reports (its discovery detail).
      type: str
      sample: V2.10
    warnings:
      description: Commissioning warnings as codes (C(duplicate-ip), C(outside-subnet), C(zero-address),
        C(network-address), C(broadcast-address)).
      type: list
      elements: str
      sample: []
by_serial:
  description: The same controllers keyed by serial number.
  returned: always
  type: dict
  sample: {"100001": {"serial": "100001", "model": "VNT-C400", "version": "V2.10"}}
serials:
  description: The serial numbers returned, in order.
  returned: always
  type: list
  elements: str
  sample: ['100001', '100002']
missing:
  description: Serial numbers asked for in I(serials) that did not answer.
  returned: always
  type: list
  elements: str
  sample: []
cmd:
  description: The command line that was run on the relay.
  returned: always
  type: list
  elements: str
rc:
  description: Exit code of C(brixmond-cli).
  returned: always
  type: int
  sample: 0
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.brixmond.controllers.plugins.module_utils.cli import (
    BrixmondCli, argument_spec, by_serial)


def main():
    module = AnsibleModule(
        argument_spec=argument_spec(
            serials=dict(type='list', elements='str'),
            require_all=dict(type='bool', default=False),
        ),
        supports_check_mode=True,
    )
    cli = BrixmondCli(module)
    controllers, result = cli.discover()
    wanted = module.params['serials']
    missing = []
    if wanted is not None:
        found = by_serial(controllers)
        missing = [s for s in wanted if s not in found]
        controllers = [c for c in controllers if c['serial'] in wanted]
    values = dict(changed=False, controllers=controllers, by_serial=by_serial(controllers),
                  serials=[c['serial'] for c in controllers], missing=missing,
                  cmd=result.cmd, rc=result.rc)
    if missing and module.params['require_all']:
        module.fail_json(msg='no controller with serial %s answered discovery' % ', '.join(missing),
                         **values)
    module.exit_json(**values)


if __name__ == '__main__':
    main()
