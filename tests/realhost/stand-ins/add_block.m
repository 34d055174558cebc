function add_block(source, destination, varargin)
% Stands in for the host's add_block(source, destination, name, value, ...):
% a block of a built-in type ('built-in/<type>') or a linked copy of a
% library's block ('<library>/<block>', loading the library as the host
% does), in a loaded system or one of its subsystems, with the parameters
% given; as the host, it refuses a parameter the block does not have and a
% destination that is taken.
global TARN_HOST
record_call('add_block', [{source, destination}, varargin]);
parent = fileparts(destination);
root = strtok(destination, '/');
if isempty(system_index(root))
  error('Simulink:Commands:InvSimulinkObjSpecifier', 'Invalid Simulink object name: ''%s''.', destination);
end
if ~strcmp(parent, root)
  j = block_index(parent);
  if isempty(j) || ~strcmp(TARN_HOST.blocks(j).type, 'SubSystem')
    error('Simulink:Commands:AddBlockInvDest', 'Invalid destination block specification: ''%s''.', destination);
  end
end
if ~isempty(block_index(destination))
  error('Simulink:Commands:AddBlockCantAdd', 'A block named ''%s'' already exists.', destination);
end
if strncmp(source, 'built-in/', 9)
  t = block_type(source(10:end));
  block = struct('path', destination, 'type', t.type, 'reference', '', 'params', t.defaults);
else
  library = strtok(source, '/');
  if isempty(system_index(library))
    load_system(library);
  end
  if ~strcmp(TARN_HOST.systems(system_index(library)).type, 'Library')
    error('add_block stand-in: %s is not a library''s block', source);
  end
  j = block_index(source);
  if isempty(j)
    error('Simulink:Commands:AddBlockCantAdd', 'There is no block named ''%s''.', source);
  end
  block = TARN_HOST.blocks(j);
  block.path = destination;
  block.reference = source;
end
block = set_block_parameters(block, varargin);
TARN_HOST.blocks(end + 1) = block;
touch(destination);
end
