import logoUrl from "@/images/kuv-logo.png"
import pcPictureUrl from "@/images/instance-original.webp"

export const LOGO = logoUrl
export const PC_PICTURE = pcPictureUrl
