function close_system(name, save_changes)
% Stands in for the host's close_system(name[, 0]): unloads the model or
% library. As the host does, it refuses to close one changed since it was
% saved unless told to drop the changes (0) or keep them (1).
global TARN_HOST
if nargin < 2
  save_changes = [];
end
record_call('close_system', {name, save_changes});
i = system_index(name);
if isempty(i)
  return
end
if TARN_HOST.systems(i).dirty
  if isempty(save_changes)
    error('Simulink:Commands:SaveSysModifiedClose', ...
          'The system ''%s'' cannot be closed because it has been changed since it was saved.', name);
  elseif save_changes
    save_system(name, TARN_HOST.systems(i).file);
  end
end
TARN_HOST.systems(i) = [];
mine = @(paths) strcmp(paths, name) | strncmp(paths, [name '/'], numel(name) + 1);
if ~isempty(TARN_HOST.blocks)
  TARN_HOST.blocks(mine({TARN_HOST.blocks.path})) = [];
end
if ~isempty(TARN_HOST.lines)
  TARN_HOST.lines(mine({TARN_HOST.lines.system})) = [];
end
end
