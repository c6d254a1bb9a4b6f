import { zodResolver } from "@hookform/resolvers/zod"
import { Eye, EyeOff, Lock } from "lucide-react"
import { useRef, useState } from "react"
import { useForm, type ControllerRenderProps } from "react-hook-form"
import { toast } from "sonner"
import { Button } from "@/components/ui/button"
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card"
import { Form, FormControl, FormField, FormItem, FormLabel, FormMessage } from "@/components/ui/form"
import { Input } from "@/components/ui/input"
import { authClient } from "@/lib/service/auth"
import { changePasswordSchema, type ChangePasswordValues } from "./schemas"

const EMPTY: ChangePasswordValues = { currentPassword: "", newPassword: "", confirmPassword: "" }

const FIELDS = [
  { name: "currentPassword", label: "Mật khẩu hiện tại", placeholder: "Nhập mật khẩu hiện tại" },
  { name: "newPassword", label: "Mật khẩu mới", placeholder: "Nhập mật khẩu mới" },
  { name: "confirmPassword", label: "Xác nhận mật khẩu mới", placeholder: "Nhập lại mật khẩu mới" },
] as const

type FieldName = (typeof FIELDS)[number]["name"]

const FAILURE = "Có lỗi xảy ra khi thay đổi mật khẩu. Vui lòng thử lại."

function PasswordInput({
  field,
  placeholder,
  shown,
  onToggle,
}: {
  field: ControllerRenderProps<ChangePasswordValues, FieldName>
  placeholder: string
  shown: boolean
  onToggle: () => void
}) {
  return (
    <div className="relative">
      <FormControl>
        <Input type={shown ? "text" : "password"} placeholder={placeholder} className="pr-10" {...field} />
      </FormControl>
      <Button
        type="button"
        variant="ghost"
        size="sm"
        className="absolute top-0 right-0 h-full px-3 hover:bg-transparent"
        aria-label={shown ? "Hide password" : "Show password"}
        onClick={onToggle}
      >
        {shown ? <EyeOff /> : <Eye />}
      </Button>
    </div>
  )
}

export function ChangePasswordCard() {
  const form = useForm<ChangePasswordValues>({ resolver: zodResolver(changePasswordSchema), defaultValues: EMPTY })
  const [shown, setShown] = useState<Record<FieldName, boolean>>({ currentPassword: false, newPassword: false, confirmPassword: false })
  const [busy, setBusy] = useState(false)
  // The button is disabled only after the asynchronous validation; the ref sees a run at once.
  const running = useRef(false)

  async function submit(values: ChangePasswordValues) {
    if (running.current) return
    running.current = true
    setBusy(true)
    try {
      const { error } = await authClient.changePassword({ currentPassword: values.currentPassword, newPassword: values.newPassword })
      if (error) throw error
      toast.success("Mật khẩu đã được thay đổi thành công.")
      // Back to empty fields and validation on submit only; the show/hide flags stay.
      form.reset(EMPTY)
    } catch {
      toast.error(FAILURE)
    } finally {
      running.current = false
      setBusy(false)
    }
  }

  return (
    <Card className="w-full">
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <Lock className="size-5" />
          Thay đổi mật khẩu
        </CardTitle>
      </CardHeader>
      <CardContent className="flex flex-col gap-6 md:flex-row">
        <Form {...form}>
          <form className="flex flex-1 flex-col gap-4" onSubmit={form.handleSubmit(submit)}>
            {FIELDS.map(({ name, label, placeholder }) => (
              <FormField
                key={name}
                control={form.control}
                name={name}
                render={({ field }) => (
                  <FormItem>
                    <FormLabel>{label}</FormLabel>
                    <PasswordInput
                      field={field}
                      placeholder={placeholder}
                      shown={shown[name]}
                      onToggle={() => setShown((flags) => ({ ...flags, [name]: !flags[name] }))}
                    />
                    <FormMessage />
                  </FormItem>
                )}
              />
            ))}
            <Button type="submit" className="w-full" disabled={busy}>
              {busy ? "Đang xử lý..." : "Thay đổi mật khẩu"}
            </Button>
          </form>
        </Form>
        <div className="bg-muted h-fit rounded-lg p-4 text-sm md:w-max md:shrink-0">
          <p className="mb-2 font-medium">Yêu cầu mật khẩu:</p>
          <ul className="text-muted-foreground space-y-1">
            <li>• Ít nhất 6 ký tự</li>
            <li>• Chứa ít nhất 1 chữ hoa</li>
            <li>• Chứa ít nhất 1 chữ thường</li>
            <li>• Chứa ít nhất 1 số</li>
          </ul>
        </div>
      </CardContent>
    </Card>
  )
}
