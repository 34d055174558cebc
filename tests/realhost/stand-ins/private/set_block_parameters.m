function block = set_block_parameters(block, pairs)
% Sets name/value pairs on a block record, as set_param does: the names the
% block type has (any case), text values; a linked library block takes only
% what every block has outside its mask, the rest is its library's.
if mod(numel(pairs), 2) ~= 0
  error('Simulink:Commands:ParamNameValuePairs', 'Parameters come in name and value pairs.');
end
t = block_type(block.type);
names = t.names;
if ~isempty(block.reference)
  names = {'Name', 'Position', 'Priority', 'Orientation', 'Tag', 'Description'};
end
for k = 1:2:numel(pairs)
  name = parameter_name(names, pairs{k}, block.path);
  value = pairs{k + 1};
  if ~ischar(value) && ~(strcmp(name, 'Position') && isnumeric(value))
    error('Simulink:Commands:ParamValueNotText', 'The value of %s of %s is not text.', name, block.path);
  end
  block.params.(name) = value;
end
end
